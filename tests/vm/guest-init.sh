#!/bin/busybox sh
# /init of the machine that run-vm.sh boots: loads the USB, configfs and 9p
# modules, creates the camera module's gadget (left unbound), mounts the
# host's root over 9p, runs /orvena/run.sh chrooted into it, prints the exit
# status as "ORVENA-VM-RESULT <status>" and powers off. Every setup failure
# powers off without that line, which run-vm.sh reports.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /dev /proc /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
. /orvena/run.conf

# Waits for the console's output to reach the serial line: stty applies its
# settings with TCSADRAIN.
drain() { stty -F /dev/console "$(stty -F /dev/console -g)" 2>/dev/null; }
fail() {
  echo "orvena-vm: setup failed: $*"
  dmesg | tail -n 40
  drain
  poweroff -f
}

for m in $GUEST_MODULES; do
  modprobe "$m" || fail "cannot load module $m"
done
mount -t configfs configfs /sys/kernel/config || fail "cannot mount configfs"

udc=$(ls /sys/class/udc | head -n 1)
[ -n "$udc" ] || fail "no USB device controller"

# The gadget as the emulated camera module presents itself; the kernel
# answers the standard requests from these attributes, the program serves
# its interface through FunctionFS.
gadget=/sys/kernel/config/usb_gadget/orvena
make_gadget() {
  mkdir "$gadget" &&
  echo 0x2b5e > "$gadget/idVendor" &&
  echo 0x0011 > "$gadget/idProduct" &&
  echo 0x0100 > "$gadget/bcdDevice" &&
  echo 0x0200 > "$gadget/bcdUSB" &&
  mkdir "$gadget/strings/0x409" &&
  echo "Orvena Emulation" > "$gadget/strings/0x409/manufacturer" &&
  echo "Emulated Camera Module" > "$gadget/strings/0x409/product" &&
  echo "EMU000001" > "$gadget/strings/0x409/serialnumber" &&
  mkdir "$gadget/configs/c.1" &&
  mkdir "$gadget/configs/c.1/strings/0x409" &&
  echo "Camera module" > "$gadget/configs/c.1/strings/0x409/configuration" &&
  echo 100 > "$gadget/configs/c.1/MaxPower" &&
  mkdir "$gadget/functions/ffs.orvena" &&
  ln -s "$gadget/functions/ffs.orvena" "$gadget/configs/c.1/" &&
  mkdir -p /dev/ffs-orvena &&
  mount -t functionfs orvena /dev/ffs-orvena
}
make_gadget || fail "cannot create the gadget"

# The host's root, read-only.
mkdir -p /host /hosttmp
tries=0
until mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /host; do
  tries=$((tries + 1))
  [ $tries -lt 50 ] || fail "cannot mount the host's root"
  sleep 0.1
done
mount --bind /host/tmp /hosttmp || fail "cannot bind the host's /tmp"
mount -t tmpfs -o mode=1777 tmpfs /host/tmp || fail "cannot mount /tmp"
for t in $TMP_BINDS; do
  { mkdir -p "/host/tmp/$t" && mount --bind "/hosttmp/$t" "/host/tmp/$t"; } || fail "cannot bind /tmp/$t"
done
mount -t tmpfs -o mode=755 tmpfs /host/run || fail "cannot mount /run"
mkdir -p /dev/shm /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t devpts devpts /dev/pts
for d in proc sys dev; do
  mount --rbind "/$d" "/host/$d" || fail "cannot bind /$d"
done
# busybox runs the run script inside the chroot: on an aarch64 guest the
# host's own shell is an x86_64 program.
mkdir -p /host/tmp/.orvena-vm
cp /bin/busybox /orvena/run.sh /host/tmp/.orvena-vm/

# libusb hears of devices that come and go from udev, which this machine
# does not run: the relay stands in for it.
uevent-relay || fail "cannot start the uevent relay"

export ORVENA_VM_FFS=/dev/ffs-orvena ORVENA_VM_GADGET=$gadget ORVENA_VM_UDC="$udc"
echo "orvena-vm: the machine is ready, starting the program"
chroot /host /tmp/.orvena-vm/busybox sh /tmp/.orvena-vm/run.sh
status=$?
if [ $status -ne 0 ]; then
  echo
  echo "--- guest kernel log, last 40 lines ---"
  dmesg | tail -n 40
fi
# Kernel messages from here on would only risk splitting the marker line.
dmesg -n 1
printf '\nORVENA-VM-RESULT %d\n' $status
drain
poweroff -f

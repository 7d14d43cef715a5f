/* Self-check of the virtual machine that tests/vm/run-vm.sh boots: serves a
 * minimal FunctionFS function on the prepared gadget and checks through the
 * real libusb that the host side sees the device, its descriptors and a bulk
 * IN transfer, and that unplugging and plugging it back in (unbinding and
 * binding the device controller) is seen as well. libusb is started before
 * the first plug-in, as a library's host program would. Exits 0 on success. */
#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

/* find_device picks the device by this vendor and product pair, so these must match what the
   gadget reports. */
#define VENDOR_ID 0x2b5e
#define PRODUCT_ID 0x0011
#define BULK_IN 0x81
/* serve_bulk_in writes this many bytes in one call, and check_device reads them back in as many
   transfers as it takes. Byte i is (i * 7 + 3) mod 256: byte 1 is 10, and byte 37 is 262 mod 256 =
   6. */
#define PATTERN_BYTES 65536
/* Emulated machines are slow: every wait is bounded, and generously. */
#define WAIT_SECONDS 60

/* main sets these from the environment before anything else runs, and paths are built from them by
   plug, start_function and check_device. */
static const char *ffs_dir, *gadget_dir, *udc_name;

/* Exits with status 1 from any thread, the bulk writer's included. It does no cleanup, so the
   controller stays bound and ep0 is not closed. */
static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "vm_smoke: FAIL: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);
}

/* CLOCK_MONOTONIC, so changes to the wall clock do not stretch or cut the WAIT_SECONDS bounds. */
static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A write shorter than the text counts as a failure, since sysfs and configfs attributes take the
   whole value in one write. */
static void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        fail("open %s: %s", path, strerror(errno));
    if (write(fd, text, strlen(text)) != (ssize_t)strlen(text))
        fail("write %s: %s", path, strerror(errno));
    close(fd);
}

/* Writing the controller's name to the gadget's UDC attribute binds it (plug in), and writing an
   empty line unbinds it (unplug). */
static void plug(int in)
{
    char path[512];
    snprintf(path, sizeof path, "%s/UDC", gadget_dir);
    char line[256];
    snprintf(line, sizeof line, "%s\n", in ? udc_name : "");
    write_file(path, line);
}

/* One interface of vendor class with one bulk IN endpoint, full and high
 * speed, and its name. */
static int start_function(void)
{
    /* Packed so the bytes written to ep0 have no padding between descriptors. */
    struct {
        struct usb_interface_descriptor intf;
        struct usb_endpoint_descriptor_no_audio in;
    } __attribute__((packed)) fs, hs;
    /* A v2 head, then the counts of full- and high-speed descriptors. Each count is 2 (interface
       plus endpoint), matching the two flags set below. */
    struct {
        struct usb_functionfs_descs_head_v2 head;
        __le32 fs_count, hs_count;
        __typeof__(fs) fs;
        __typeof__(hs) hs;
    } __attribute__((packed)) descs;
    /* The strings blob is the head, one language code, then the name with its NUL, since sizeof
       the literal counts the terminator. */
    struct {
        struct usb_functionfs_strings_head head;
        __le16 lang;
        char name[sizeof "Camera interface"];
    } __attribute__((packed)) strs;

    memset(&fs, 0, sizeof fs);
    fs.intf.bLength = sizeof fs.intf;
    fs.intf.bDescriptorType = USB_DT_INTERFACE;
    fs.intf.bNumEndpoints = 1;
    /* Vendor class 0xff, which check_device insists on. */
    fs.intf.bInterfaceClass = 0xff;
    /* Index 1 names the single string written in strs. */
    fs.intf.iInterface = 1;
    fs.in.bLength = sizeof fs.in;
    fs.in.bDescriptorType = USB_DT_ENDPOINT;
    fs.in.bEndpointAddress = BULK_IN;
    fs.in.bmAttributes = USB_ENDPOINT_XFER_BULK;
    /* 64 bytes is the full-speed bulk packet size and 512 the high-speed one. check_device
       requires high speed and so checks for 512. */
    fs.in.wMaxPacketSize = htole16(64);
    /* The high-speed set is the full-speed set with only the packet size changed. */
    hs = fs;
    hs.in.wMaxPacketSize = htole16(512);

    memset(&descs, 0, sizeof descs);
    descs.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    descs.head.length = htole32(sizeof descs);
    descs.head.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    descs.fs_count = htole32(2);
    descs.hs_count = htole32(2);
    descs.fs = fs;
    descs.hs = hs;

    memset(&strs, 0, sizeof strs);
    strs.head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    strs.head.length = htole32(sizeof strs);
    strs.head.str_count = htole32(1);
    strs.head.lang_count = htole32(1);
    strs.lang = htole16(0x0409);
    memcpy(strs.name, "Camera interface", sizeof strs.name);

    char path[512];
    snprintf(path, sizeof path, "%s/ep0", ffs_dir);
    /* This descriptor goes back to main, which keeps it open until after the final unplug. */
    int ep0 = open(path, O_RDWR);
    if (ep0 < 0)
        fail("open %s: %s", path, strerror(errno));
    /* Descriptors go first, then strings; check_device opens ep1 only after both are written. */
    if (write(ep0, &descs, sizeof descs) != (ssize_t)sizeof descs)
        fail("writing the descriptors: %s", strerror(errno));
    if (write(ep0, &strs, sizeof strs) != (ssize_t)sizeof strs)
        fail("writing the strings: %s", strerror(errno));
    return ep0;
}

/* The device side of the bulk IN endpoint: sends the pattern once. */
static void *serve_bulk_in(void *arg)
{
    /* The pointer is check_device's local ep1. It stays valid because check_device joins this
       thread before returning. */
    int fd = *(int *)arg;
    /* Static to keep 64 KiB off the thread's stack. It is refilled with the same bytes on every
       call. */
    static unsigned char pattern[PATTERN_BYTES];
    for (size_t i = 0; i < sizeof pattern; i++)
        pattern[i] = (unsigned char)(i * 7 + 3);
    ssize_t n = write(fd, pattern, sizeof pattern);
    if (n != (ssize_t)sizeof pattern)
        fail("device-side bulk write: %zd (%s)", n, strerror(errno));
    return NULL;
}

static libusb_device *find_device(libusb_context *ctx)
{
    libusb_device **list;
    libusb_device *found = NULL;
    /* On error n is negative and list is not filled, hence the n >= 0 guard before freeing. */
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && !found; i++) {
        struct libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == VENDOR_ID &&
            d.idProduct == PRODUCT_ID)
            found = libusb_ref_device(list[i]);
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return found;
}

/* Waits until the device is listed (present != 0) or gone (present == 0). */
static libusb_device *wait_for_device(libusb_context *ctx, int present, const char *what)
{
    /* The device list is polled every 20 ms until the wanted state shows or WAIT_SECONDS pass. */
    double start = now();
    for (;;) {
        /* Zero over 16 bytes: {0, 0} for a libusb built with either time_t
         * width, whichever this program was built with. */
        union {
            struct timeval tv;
            unsigned char bytes[16];
        } zero;
        memset(&zero, 0, sizeof zero);
        /* A zero timeout handles pending libusb events without blocking before the device list is
           taken afresh. */
        libusb_handle_events_timeout(ctx, &zero.tv);
        libusb_device *dev = find_device(ctx);
        /* When waiting for absence this returns NULL. */
        if (present ? dev != NULL : dev == NULL) {
            printf("vm_smoke: %s after %.2f s\n", what, now() - start);
            return dev;
        }
        /* A device still present while waiting for absence is released before the next try. */
        if (dev)
            libusb_unref_device(dev);
        if (now() - start > WAIT_SECONDS)
            fail("%s: not within %d s", what, WAIT_SECONDS);
        usleep(20000);
    }
}

static void check_device(libusb_device *dev)
{
    libusb_device_handle *h;
    int r = libusb_open(dev, &h);
    if (r != 0)
        fail("libusb_open: %s", libusb_error_name(r));

    struct libusb_device_descriptor d;
    libusb_get_device_descriptor(dev, &d);
    /* Expects bcdDevice 1.00, USB 2.0 and a single configuration. */
    if (d.bcdDevice != 0x0100 || d.bcdUSB != 0x0200 || d.bNumConfigurations != 1)
        fail("device descriptor: bcdDevice %04x bcdUSB %04x configurations %u", d.bcdDevice,
             d.bcdUSB, d.bNumConfigurations);
    /* index is used only in failure messages; the indices actually asked for come from the device
       descriptor. */
    static const struct {
        int index;
        const char *text;
    } strings[] = {{1, "Orvena Emulation"}, {2, "Emulated Camera Module"}, {3, "EMU000001"}};
    const uint8_t indices[] = {d.iManufacturer, d.iProduct, d.iSerialNumber};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; i++) {
        unsigned char text[128];
        /* Returns the length or a negative libusb error. Text is compared only when r is not
           negative. */
        r = libusb_get_string_descriptor_ascii(h, indices[i], text, sizeof text);
        if (r < 0 || strcmp((char *)text, strings[i].text) != 0)
            fail("string %d: got '%s' (%d), want '%s'", strings[i].index, r < 0 ? "" : (char *)text,
                 r, strings[i].text);
    }
    if (libusb_get_device_speed(dev) != LIBUSB_SPEED_HIGH)
        fail("speed %d, want high speed", libusb_get_device_speed(dev));

    struct libusb_config_descriptor *cfg;
    r = libusb_get_active_config_descriptor(dev, &cfg);
    if (r != 0)
        fail("configuration descriptor: %s", libusb_error_name(r));
    /* Only the first alternate setting of the one interface is checked. */
    const struct libusb_interface_descriptor *alt =
        cfg->bNumInterfaces == 1 ? &cfg->interface[0].altsetting[0] : NULL;
    if (!alt || alt->bInterfaceClass != 0xff || alt->bNumEndpoints != 1 ||
        alt->endpoint[0].bEndpointAddress != BULK_IN ||
        (alt->endpoint[0].bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK ||
        alt->endpoint[0].wMaxPacketSize != 512)
        fail("the configuration is not one vendor interface with bulk IN 0x81 of 512 bytes");
    libusb_free_config_descriptor(cfg);

    r = libusb_claim_interface(h, 0);
    if (r != 0)
        fail("claim: %s", libusb_error_name(r));
    char path[512];
    snprintf(path, sizeof path, "%s/ep1", ffs_dir);
    int ep1 = open(path, O_RDWR);
    if (ep1 < 0)
        fail("open %s: %s", path, strerror(errno));
    pthread_t writer;
    /* The writer starts only after the interface is claimed and ep1 is open. */
    pthread_create(&writer, NULL, serve_bulk_in, &ep1);
    static unsigned char got[PATTERN_BYTES];
    int total = 0;
    /* A bulk transfer may return fewer bytes than asked, so reads repeat until all 65536 arrive.
       For example, 40960 bytes followed by 24576. */
    while (total < PATTERN_BYTES) {
        int n = 0;
        r = libusb_bulk_transfer(h, BULK_IN, got + total, PATTERN_BYTES - total, &n,
                                 WAIT_SECONDS * 1000);
        if (r != 0)
            fail("bulk IN after %d bytes: %s", total, libusb_error_name(r));
        total += n;
    }
    pthread_join(writer, NULL);
    close(ep1);
    /* The expected bytes are recomputed with the same formula the writer used. */
    for (int i = 0; i < PATTERN_BYTES; i++)
        if (got[i] != (unsigned char)(i * 7 + 3))
            fail("bulk IN byte %d is %u", i, got[i]);
    libusb_release_interface(h, 0);
    libusb_close(h);
    printf("vm_smoke: descriptors, strings and %d bytes of bulk IN are right\n", PATTERN_BYTES);
}

int main(void)
{
    /* Line buffering makes each progress line appear at once when stdout is a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    ffs_dir = getenv("ORVENA_VM_FFS");
    gadget_dir = getenv("ORVENA_VM_GADGET");
    udc_name = getenv("ORVENA_VM_UDC");
    /* An empty controller name is rejected, since plug(1) would then unbind instead of bind. */
    if (!ffs_dir || !gadget_dir || !udc_name || !*udc_name)
        fail("ORVENA_VM_FFS, ORVENA_VM_GADGET and ORVENA_VM_UDC must be set");
    printf("vm_smoke: ffs %s, gadget %s, controller %s\n", ffs_dir, gadget_dir, udc_name);

    libusb_context *ctx;
    /* libusb starts before the first plug-in, so the arrival is seen by a context that already
       exists. */
    int r = libusb_init(&ctx);
    if (r != 0)
        fail("libusb_init: %s", libusb_error_name(r));

    /* The function's descriptors are written before the controller is bound. */
    int ep0 = start_function();
    plug(1);
    libusb_device *dev = wait_for_device(ctx, 1, "plugged in");
    check_device(dev);
    libusb_unref_device(dev);

    /* After this unplug and replug, the same context must see the device leave, come back, and
       pass every check again. */
    plug(0);
    wait_for_device(ctx, 0, "unplugged");
    plug(1);
    dev = wait_for_device(ctx, 1, "plugged in again");
    check_device(dev);
    libusb_unref_device(dev);

    /* The controller is unbound before ep0 closes, and libusb exits last. */
    plug(0);
    close(ep0);
    libusb_exit(ctx);
    printf("vm_smoke: ok\n");
    return 0;
}

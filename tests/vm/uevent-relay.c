/* Passes the kernel's device events on to libudev's listeners inside the
 * emulated machine, which has no udev daemon. Debian's libusb learns about
 * USB devices that come and go through a libudev monitor, and such a monitor
 * hears only what the udev daemon sends to its netlink group, in its own
 * framing: a header that carries hashes of the subsystem and device type for
 * the listeners' socket filters, followed by the event's KEY=VALUE strings.
 * This program re-sends each kernel event so framed, unchanged otherwise.
 *
 * It returns once it listens, leaving a child process that relays until the
 * machine powers off, so events raised right after it returns are not lost.
 * Built statically for the guest by run-vm.sh. */
#define _GNU_SOURCE
#include <endian.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define GROUP_KERNEL 1
#define GROUP_UDEV 2
#define UDEV_MAGIC 0xfeedcafeu

struct udev_header {
    char prefix[8]; /* "libudev" */
    uint32_t magic; /* big-endian, as the socket filters read it */
    uint32_t header_size;
    uint32_t properties_off;
    uint32_t properties_len;
    uint32_t subsystem_hash; /* big-endian */
    uint32_t devtype_hash;   /* big-endian */
    uint32_t tag_bloom_hi;
    uint32_t tag_bloom_lo;
};

/* The listeners' filters compare MurmurHash2 (seed 0) of the strings. */
static uint32_t murmur2(const char *s)
{
    const uint32_t m = 0x5bd1e995;
    size_t len = strlen(s);
    uint32_t h = (uint32_t)len;
    const unsigned char *p = (const unsigned char *)s;
    while (len >= 4) {
        uint32_t k = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= (uint32_t)p[2] << 16;
        /* fall through */
    case 2:
        h ^= (uint32_t)p[1] << 8;
        /* fall through */
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

static const char *property(const char *props, size_t len, const char *key)
{
    size_t klen = strlen(key);
    for (size_t off = 0; off < len; off += strlen(props + off) + 1)
        if (strncmp(props + off, key, klen) == 0 && props[off + klen] == '=')
            return props + off + klen + 1;
    return NULL;
}

int main(void)
{
    int in = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    int out = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (in < 0 || out < 0) {
        perror("uevent-relay: socket");
        return 1;
    }
    int size = 4 << 20;
    setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK, .nl_groups = GROUP_KERNEL};
    struct sockaddr_nl self = {.nl_family = AF_NETLINK};
    if (bind(in, (struct sockaddr *)&kernel, sizeof kernel) < 0 ||
        bind(out, (struct sockaddr *)&self, sizeof self) < 0) {
        perror("uevent-relay: bind");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("uevent-relay: fork");
        return 1;
    }
    if (child > 0)
        return 0;

    static char buf[16384];
    static char msg[sizeof(struct udev_header) + sizeof buf];
    struct sockaddr_nl udev = {.nl_family = AF_NETLINK, .nl_groups = GROUP_UDEV};
    for (;;) {
        ssize_t n = recv(in, buf, sizeof buf - 1, 0);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        /* "ACTION@DEVPATH" comes first, then the properties. */
        size_t first = strlen(buf) + 1;
        if (!strchr(buf, '@') || first >= (size_t)n)
            continue;
        const char *props = buf + first;
        size_t len = (size_t)n - first;
        const char *subsystem = property(props, len, "SUBSYSTEM");
        const char *devtype = property(props, len, "DEVTYPE");

        struct udev_header h;
        memset(&h, 0, sizeof h);
        memcpy(h.prefix, "libudev", 8);
        h.magic = htobe32(UDEV_MAGIC);
        h.header_size = sizeof h;
        h.properties_off = sizeof h;
        h.properties_len = (uint32_t)len;
        h.subsystem_hash = subsystem ? htobe32(murmur2(subsystem)) : 0;
        h.devtype_hash = devtype ? htobe32(murmur2(devtype)) : 0;
        memcpy(msg, &h, sizeof h);
        memcpy(msg + sizeof h, props, len);
        sendto(out, msg, sizeof h + len, 0, (struct sockaddr *)&udev, sizeof udev);
    }
}

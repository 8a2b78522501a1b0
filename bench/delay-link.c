/* A distant link in user space for bench/web-hostile.sh (round "distant"): two TUN
 * devices, NEAR in the caller's network namespace and FAR in the namespace NAME (ip
 * netns), and every IP packet read from either written into the other --delay-ms later
 * (half the round trip, each way), in the order it came. A client in NAME that reaches
 * the near side's address through FAR is as far away as the delay makes it, whatever
 * runs on this machine's loopback beside it.
 *
 *     delay-link NEAR FAR NAME --delay-ms 150 [--seconds 0 (until SIGTERM or SIGINT)]
 *
 * Both devices exist already (ip tuntap add dev NEAR mode tun; FAR made in NAME), their
 * addresses and routes set by the caller: the link only carries packets. At the end it
 * prints one line: the packets passed each way and those refused (a full queue, or a
 * write that failed).
 *
 *     gcc -O2 -Wall -Wextra -o delay-link bench/delay-link.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define PACKET_MAX 65536
#define MAX_QUEUED 16384 /* a way: some 24 MB of full-sized packets */

enum { TO_FAR, TO_NEAR };

struct packet {
    double due;
    size_t size;
    unsigned char *bytes;
};

/* A way's packets in the order they came: all wait the same, so the first is due first. */
struct way {
    struct packet ring[MAX_QUEUED];
    size_t first, count;
    unsigned long passed, refused;
};

static struct way ways[2];
static volatile sig_atomic_t stopping;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void on_signal(int signal)
{
    (void)signal;
    stopping = 1;
}

static int usage(void)
{
    fprintf(stderr, "usage: delay-link NEAR FAR NAME --delay-ms MS [--seconds S]\n");
    return 2;
}

/* The TUN device `name` of the current network namespace, opened for its packets. */
static int open_tun(const char *name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void queue_packet(struct way *way, const unsigned char *bytes, size_t size, double due)
{
    unsigned char *copy = way->count < MAX_QUEUED ? malloc(size) : NULL;
    if (!copy) {
        ++way->refused;
        return;
    }
    memcpy(copy, bytes, size);
    way->ring[(way->first + way->count++) % MAX_QUEUED] = (struct packet){due, size, copy};
}

/* Writes what is due of the way into `fd`. */
static void deliver(struct way *way, int fd, double at)
{
    while (way->count > 0 && way->ring[way->first].due <= at) {
        struct packet *p = &way->ring[way->first];
        if (write(fd, p->bytes, p->size) == (ssize_t)p->size)
            ++way->passed;
        else
            ++way->refused;
        free(p->bytes);
        way->first = (way->first + 1) % MAX_QUEUED;
        --way->count;
    }
}

int main(int argc, char **argv)
{
    if (argc < 4) return usage();
    const char *near_name = argv[1], *far_name = argv[2], *namespace_name = argv[3];
    double delay = -1, seconds = 0;
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        char *end;
        double number = strtod(argv[i + 1], &end);
        if (*end || end == argv[i + 1]) return usage();
        if (!strcmp(argv[i], "--delay-ms") && number >= 0 && number <= 60000)
            delay = number / 1000;
        else if (!strcmp(argv[i], "--seconds") && number >= 0)
            seconds = number;
        else
            return usage();
    }
    if (delay < 0) return usage();

    int fds[2];
    fds[TO_NEAR] = open_tun(near_name);
    if (fds[TO_NEAR] < 0) {
        perror("delay-link: the near device");
        return 1;
    }
    /* The far device is looked up in its own namespace: a socket, and so a TUN file,
     * belongs to the namespace it was opened in. */
    char path[256];
    snprintf(path, sizeof path, "/run/netns/%s", namespace_name);
    int namespace_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (namespace_fd < 0 || setns(namespace_fd, CLONE_NEWNET) != 0) {
        perror("delay-link: the namespace");
        return 1;
    }
    close(namespace_fd);
    fds[TO_FAR] = open_tun(far_name);
    if (fds[TO_FAR] < 0) {
        perror("delay-link: the far device");
        return 1;
    }

    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    const double started = now();
    const double stop_at = seconds > 0 ? started + seconds : 0;
    static unsigned char buffer[PACKET_MAX];
    while (!stopping && (stop_at == 0 || now() < stop_at)) {
        const double at = now();
        deliver(&ways[TO_FAR], fds[TO_FAR], at);
        deliver(&ways[TO_NEAR], fds[TO_NEAR], at);
        double wait = 1.0;
        for (int w = 0; w < 2; ++w)
            if (ways[w].count > 0 && ways[w].ring[ways[w].first].due - at < wait)
                wait = ways[w].ring[ways[w].first].due - at;
        if (stop_at > 0 && stop_at - at < wait) wait = stop_at - at;
        /* Rounded up: a packet is never written before its time. */
        const int timeout = wait <= 0 ? 0 : (int)(wait * 1000) + 1;
        /* A packet read from the near device goes to the far one, and the other way. */
        struct pollfd watched[2] = {{.fd = fds[TO_NEAR], .events = POLLIN}, {.fd = fds[TO_FAR], .events = POLLIN}};
        const int ready = poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            perror("delay-link: poll");
            break;
        }
        if (ready <= 0) continue;
        for (int side = 0; side < 2; ++side) {
            if (!(watched[side].revents & POLLIN)) continue;
            struct way *way = &ways[side == 0 ? TO_FAR : TO_NEAR];
            for (;;) {
                const ssize_t n = read(watched[side].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break; /* EAGAIN: nothing more */
                queue_packet(way, buffer, (size_t)n, now() + delay);
            }
        }
    }
    printf("delay-link: %.0f ms each way; to the far side %lu passed, %lu refused; to the near side %lu passed, "
           "%lu refused\n",
           delay * 1000, ways[TO_FAR].passed, ways[TO_FAR].refused, ways[TO_NEAR].passed, ways[TO_NEAR].refused);
    return 0;
}

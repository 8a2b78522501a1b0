/* A slow and lossy link between game clients and the stand-in game server, in user
 * space (bench/game-hostile.sh, round "lossy"): listens at LISTEN_ADDR:PORT, where the
 * clients are pointed, and gives each client endpoint a socket of its own towards
 * SERVER_ADDR:PORT, bound to an address of its own (--upstream, then the next
 * addresses), so the server sees one endpoint per client. Every datagram waits
 * --delay-ms in a time-ordered queue (half the round trip, each way) unless a seeded
 * random draw drops it (--loss, each way). --outage WAY:AT:LENGTH[:EVERY[:COUNT]] drops
 * everything of a way (up, down or both) from AT seconds after the link started for
 * LENGTH seconds, again every EVERY seconds, COUNT times (once without EVERY; until the
 * end without COUNT); it may be given up to 8 times.
 *
 *     lossy-link LISTEN_ADDR SERVER_ADDR PORT --delay-ms 150 --loss 0.05 [--seed 1]
 *                [--seconds 0 (until SIGTERM or SIGINT)] [--upstream 127.79.0.1] [--trace FILE]
 *                [--outage up:10:1:15:4] [--outage both:32:2]
 *
 * At the end prints one line: the datagrams passed and dropped each way (of them, those
 * dropped in outages), and those refused (a full table of clients or a full queue, or a
 * send that failed). --trace
 * writes a line a datagram as it arrives: seconds since the start, the way ("up" to the
 * server, "down" to a client), the client's index, "pass" or "drop", its size and its
 * first 8 bytes in hex.
 *
 *     gcc -O2 -Wall -Wextra -o lossy-link bench/lossy-link.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_CLIENTS 64
#define MAX_QUEUED 65536
#define MAX_QUEUED_BYTES (64u << 20)
#define DATAGRAM_MAX 65536
#define SOCKET_BUFFER (4 << 20)

enum { UP, DOWN };

struct datagram {
    double due;
    uint64_t order; /* arrival order: ties keep it */
    int way, client;
    size_t size;
    unsigned char *bytes;
};

static struct datagram queue[MAX_QUEUED]; /* a binary heap on (due, order) */
static size_t queued, queued_bytes;
static uint64_t arrivals;
static struct sockaddr_in clients[MAX_CLIENTS];
static int upstream[MAX_CLIENTS];
static int client_count;
static unsigned long passed[2], dropped[2], cut[2], refused;

/* The ways' outages (--outage). */
#define MAX_OUTAGES 8
struct outage {
    int up, down;
    double at, length, every;
    long count; /* 0: until the end */
};
static struct outage outages[MAX_OUTAGES];
static int outage_count;
static volatile sig_atomic_t stopping;
static uint64_t random_state;
static FILE *trace;
static double started;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* splitmix64: one seed gives the same drops run after run. */
static double uniform(void)
{
    uint64_t z = (random_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return (z >> 11) * 0x1.0p-53;
}

static int earlier(const struct datagram *a, const struct datagram *b)
{
    return a->due < b->due || (a->due == b->due && a->order < b->order);
}

static void swap(size_t i, size_t j)
{
    struct datagram t = queue[i];
    queue[i] = queue[j];
    queue[j] = t;
}

static void push(struct datagram d)
{
    size_t i = queued++;
    queue[i] = d;
    queued_bytes += d.size;
    while (i > 0 && earlier(&queue[i], &queue[(i - 1) / 2])) {
        swap(i, (i - 1) / 2);
        i = (i - 1) / 2;
    }
}

static struct datagram pop(void)
{
    struct datagram first = queue[0];
    queue[0] = queue[--queued];
    queued_bytes -= first.size;
    for (size_t i = 0;;) {
        size_t least = i, l = 2 * i + 1, r = l + 1;
        if (l < queued && earlier(&queue[l], &queue[least])) least = l;
        if (r < queued && earlier(&queue[r], &queue[least])) least = r;
        if (least == i) break;
        swap(i, least);
        i = least;
    }
    return first;
}

static int parse_address(const char *text, struct in_addr *out)
{
    return inet_pton(AF_INET, text, out) == 1;
}

static int udp_socket(struct sockaddr_in at)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = SOCKET_BUFFER; /* best effort: the kernel caps it at rmem_max */
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (bind(fd, (struct sockaddr *)&at, sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The client's index, a new one for an endpoint not seen before; -1 when none can be had. */
static int client_of(const struct sockaddr_in *from, struct in_addr upstream_base, struct sockaddr_in server)
{
    for (int i = 0; i < client_count; ++i)
        if (clients[i].sin_addr.s_addr == from->sin_addr.s_addr && clients[i].sin_port == from->sin_port) return i;
    if (client_count == MAX_CLIENTS) return -1;
    struct sockaddr_in own = {.sin_family = AF_INET};
    own.sin_addr.s_addr = htonl(ntohl(upstream_base.s_addr) + (uint32_t)client_count);
    int fd = udp_socket(own);
    if (fd < 0) {
        perror("lossy-link: upstream socket");
        return -1;
    }
    if (connect(fd, (struct sockaddr *)&server, sizeof server) != 0) {
        perror("lossy-link: connect");
        close(fd);
        return -1;
    }
    clients[client_count] = *from;
    upstream[client_count] = fd;
    return client_count++;
}

/* Whether `way` is in an outage `t` seconds after the link started. */
static int in_outage(int way, double t)
{
    for (int i = 0; i < outage_count; ++i) {
        const struct outage *o = &outages[i];
        if (!(way == UP ? o->up : o->down) || t < o->at) continue;
        double since = t - o->at;
        if (o->every > 0) {
            const double n = (double)(long)(since / o->every);
            if (o->count > 0 && n >= (double)o->count) continue;
            since -= n * o->every;
        }
        if (since < o->length) return 1;
    }
    return 0;
}

/* WAY:AT:LENGTH[:EVERY[:COUNT]]; 0 when it is not one. */
static int parse_outage(const char *text, struct outage *o)
{
    char way[8];
    int used = 0;
    if (sscanf(text, "%7[a-z]:%n", way, &used) != 1 || used == 0) return 0;
    o->up = !strcmp(way, "up") || !strcmp(way, "both");
    o->down = !strcmp(way, "down") || !strcmp(way, "both");
    if (!o->up && !o->down) return 0;
    double numbers[4] = {0, 0, 0, 0};
    int n = 0;
    const char *p = text + used;
    char *end;
    while (n < 4) {
        numbers[n++] = strtod(p, &end);
        if (end == p || numbers[n - 1] < 0) return 0;
        if (*end == 0) break;
        if (*end != ':') return 0;
        p = end + 1;
    }
    if (*end != 0 || n < 2 || numbers[1] <= 0 || (n >= 3 && numbers[2] < numbers[1])) return 0;
    o->at = numbers[0];
    o->length = numbers[1];
    o->every = n >= 3 ? numbers[2] : 0;
    o->count = n >= 4 ? (long)numbers[3] : (n >= 3 ? 0 : 1);
    if (o->every == 0) o->count = 1;
    return 1;
}

/* Drops it or queues it for now + delay. */
static void arrive(int way, int client, const unsigned char *bytes, size_t size, double delay, double loss)
{
    const int outage = in_outage(way, now() - started);
    const int drop = uniform() < loss || outage;
    if (outage) ++cut[way];
    if (trace) {
        fprintf(trace, "%.6f %s %d %s %zu ", now() - started, way == UP ? "up" : "down", client, drop ? "drop" : "pass",
                size);
        for (size_t i = 0; i < size && i < 8; ++i)
            fprintf(trace, "%02x", bytes[i]);
        fputc('\n', trace);
    }
    if (drop) {
        ++dropped[way];
        return;
    }
    if (queued == MAX_QUEUED || queued_bytes + size > MAX_QUEUED_BYTES) {
        ++refused;
        return;
    }
    unsigned char *copy = malloc(size ? size : 1); /* an empty datagram is a message too */
    if (!copy) {
        ++refused;
        return;
    }
    memcpy(copy, bytes, size);
    push((struct datagram){now() + delay, arrivals++, way, client, size, copy});
}

static void on_signal(int signal)
{
    (void)signal;
    stopping = 1;
}

static int usage(void)
{
    fprintf(stderr, "usage: lossy-link LISTEN_ADDR SERVER_ADDR PORT --delay-ms MS --loss FRACTION [--seed N] "
                    "[--seconds S] [--upstream 127.79.0.1] [--trace FILE] [--outage WAY:AT:LENGTH[:EVERY[:COUNT]]]\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 4) return usage();
    struct sockaddr_in listen_at = {.sin_family = AF_INET}, server = {.sin_family = AF_INET};
    struct in_addr upstream_base;
    char *end;
    unsigned long port = strtoul(argv[3], &end, 10);
    if (!parse_address(argv[1], &listen_at.sin_addr) || !parse_address(argv[2], &server.sin_addr) || *end ||
        port == 0 || port > 65535 || !parse_address("127.79.0.1", &upstream_base))
        return usage();
    listen_at.sin_port = server.sin_port = htons((uint16_t)port);
    double delay = -1, loss = -1, seconds = 0;
    random_state = 1;
    for (int i = 4; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        const char *name = argv[i], *value = argv[i + 1];
        if (!strcmp(name, "--upstream")) {
            if (!parse_address(value, &upstream_base)) return usage();
            continue;
        }
        if (!strcmp(name, "--outage")) {
            if (outage_count == MAX_OUTAGES || !parse_outage(value, &outages[outage_count++])) return usage();
            continue;
        }
        if (!strcmp(name, "--trace")) {
            if (trace) fclose(trace);
            if (!(trace = fopen(value, "w"))) {
                perror("lossy-link: --trace");
                return 2;
            }
            continue;
        }
        double number = strtod(value, &end);
        if (*end || end == value) return usage();
        if (!strcmp(name, "--delay-ms") && number >= 0 && number <= 60000)
            delay = number / 1000;
        else if (!strcmp(name, "--loss") && number >= 0 && number <= 1)
            loss = number;
        else if (!strcmp(name, "--seed") && number >= 0 && number <= 0x1p53)
            random_state = (uint64_t)number;
        else if (!strcmp(name, "--seconds") && number >= 0)
            seconds = number;
        else
            return usage();
    }
    if (delay < 0 || loss < 0) return usage();

    int listener = udp_socket(listen_at);
    if (listener < 0) {
        perror("lossy-link: listening socket");
        return 1;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    started = now();
    const double stop_at = seconds > 0 ? started + seconds : 0;
    static unsigned char buffer[DATAGRAM_MAX];
    struct pollfd fds[1 + MAX_CLIENTS];
    while (!stopping && (stop_at == 0 || now() < stop_at)) {
        /* Everything due goes out first. */
        while (queued > 0 && queue[0].due <= now()) {
            struct datagram d = pop();
            ssize_t sent = d.way == UP ? send(upstream[d.client], d.bytes, d.size, 0)
                                       : sendto(listener, d.bytes, d.size, 0, (struct sockaddr *)&clients[d.client],
                                                sizeof clients[d.client]);
            if (sent == (ssize_t)d.size)
                ++passed[d.way];
            else
                ++refused;
            free(d.bytes);
        }
        double wait = 1.0;
        if (queued > 0) wait = queue[0].due - now();
        if (stop_at > 0 && stop_at - now() < wait) wait = stop_at - now();
        int timeout = wait <= 0 ? 0 : (int)(wait * 1000) + 1;

        fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
        for (int i = 0; i < client_count; ++i)
            fds[1 + i] = (struct pollfd){.fd = upstream[i], .events = POLLIN};
        int ready = poll(fds, (nfds_t)(1 + client_count), timeout);
        if (ready < 0 && errno != EINTR) {
            perror("lossy-link: poll");
            break;
        }
        if (ready <= 0) continue;
        const int polled = client_count; /* a new client's socket is polled from the next round */
        if (fds[0].revents & POLLIN) {
            for (;;) {
                struct sockaddr_in from;
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(listener, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &length);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break; /* EAGAIN: nothing more; any other error: next round */
                }
                if (length != sizeof from || from.sin_family != AF_INET) continue;
                int client = client_of(&from, upstream_base, server);
                if (client < 0) {
                    ++refused;
                    continue;
                }
                arrive(UP, client, buffer, (size_t)n, delay, loss);
            }
        }
        for (int i = 0; i < polled; ++i) {
            if (!(fds[1 + i].revents & (POLLIN | POLLERR))) continue;
            for (;;) {
                ssize_t n = recv(upstream[i], buffer, sizeof buffer, 0);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break; /* EAGAIN, or the server unreachable (reported once) */
                }
                arrive(DOWN, i, buffer, (size_t)n, delay, loss);
            }
        }
    }
    printf("lossy-link: %d clients; to the server %lu passed, %lu dropped; to the clients %lu passed, %lu dropped; "
           "%lu refused",
           client_count, passed[UP], dropped[UP], passed[DOWN], dropped[DOWN], refused);
    if (outage_count > 0) printf("; in outages %lu dropped to the server, %lu to the clients", cut[UP], cut[DOWN]);
    printf("\n");
    if (trace) fclose(trace);
    return 0;
}

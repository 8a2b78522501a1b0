/* Players of the stand-in game server held by one process (bench/game-hostile.sh): each
 * from an address of its own, a login and ten copies, then a ping each frame (1/60 s)
 * as the client sends them, each acknowledging the probe heard last until the login is
 * a player; then a ping each frame and positions at --rate a second, each datagram
 * acknowledging how far it has received without a gap, or asking for what it misses,
 * and datagrams asked for sent again (at most 30 a second), as the client does. With
 * --flood-rate the first player sends that many positions a second of --flood-size
 * payload bytes instead, or with --flood-kind that many spawn requests ("spawns"), spawn
 * requests with the despawn flag ("despawns": relayed to every player as a spawn is,
 * without the state history a spawn brings its sender) or kills of itself and spawns
 * in turn ("kills"); such a flooder that is dropped logs in again at once under a new
 * guest name. A player that hears nothing for 3 s,
 * or that another player hears logged out, counts as dropped.
 *
 * With --respawn each player plays as the client does around deaths: it asks for a
 * spawn once it is a player and again as soon as it hears itself killed, and sends
 * positions only while spawned (its own spawn heard, no kill of it since). With
 * --kill-others-every S the last player, while spawned, kills a player this process does
 * not hold that it has heard spawn since its last kill of it (the project's client beside
 * these peers), as the client sends a kill, every S seconds on average (0.8 S to 1.2 S
 * at random).
 *
 *     game-players SERVER PLAYERS SECONDS [--rate 30] [--size 64] [--flood-rate N]
 *                  [--flood-size B] [--flood-kind positions|spawns|despawns|kills]
 *                  [--addresses 127.80] [--per-address 1] [--ids-file F]
 *                  [--receive-buffer BYTES] [--respawn] [--kill-others-every S]
 *                  [--join-rate N]   (players logging in a second, as a server fills;
 *                                     0, the default: all at once)
 *
 * --size is the payload of the moving players' positions; --per-address puts that many
 * players on each address. The ids file holds every player's id but a flooder of
 * spawns or kills (its id changes with each login).
 *
 * Prints one line: players in, dropped (a flooder of spawns or kills apart: its logins
 * follow), and of the positions each moving player sent in the measured span (from
 * when every player was in), the least share another player received (the flooder's
 * own apart), with the median, and of all the others' positions, the least and the most
 * share one player received; and what the peer itself lost: its threads' longest
 * stall and the datagrams its sockets dropped, so that a player dropped because this
 * process fell behind is told from one the server let down. With --respawn, the spawns
 * the players asked for and those answered, and their deaths; with --kill-others-every,
 * the kills of others sent and those confirmed (heard back with it the killer).
 *
 *     gcc -O2 -pthread -o game-players bench/game-players.c -lcrypto
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PORT 1234
#define MAX_PLAYERS 255
#define HISTORY 4096
#define FRAME (1.0 / 60.0)
enum { CS_LOGIN = 0, SC_LOGIN = 1, CS_POS = 2, SC_POS = 3, CS_PING = 4, SC_PING = 5, SC_LOGOUT = 7, CS_KILL = 8,
       SC_KILL = 9, CS_SPAWN = 10, SC_SPAWN = 11 };
enum flood_kind { FLOOD_POSITIONS, FLOOD_SPAWNS, FLOOD_DESPAWNS, FLOOD_KILLS };

static const char Secret[] = "qrx-standin-guest-secret";
static const char Gct[] = "ABCDEFGHIJKLMNOPQRSTUV";

struct player {
    int fd;
    int qrx_id;
    unsigned char key[16];
    int id; /* from the login answer */
    uint16_t sequence, newest, heard;
    unsigned char missing[65536 / 8];
    uint16_t missing_list[1024];
    int missing_count;
    int asked; /* the number asked for, -1: none */
    double last_resend, last_heard, proven_at;
    unsigned char *history[HISTORY];
    uint16_t history_len[HISTORY];
    uint16_t history_seq[HISTORY];
    double next_position;
    uint16_t pseq;
    long sent_positions, counted_sent;
    long got[MAX_PLAYERS + 1], counted_got[MAX_PLAYERS + 1];
    int dropped;
    int ever_proven; /* was a player once (a flooder that logs in again stays counted in) */
    /* With --respawn: spawned (its own spawn heard since its last death), when it last
     * asked for a spawn (0: not waiting), and the counts. */
    int spawned;
    double spawn_asked_at;
    int spawns_asked, spawns_answered, deaths;
    /* The killer of others: whom it heard spawn since its last kill of them, when it kills
     * next, and the counts. */
    unsigned char other_spawned[256];
    double next_kill;
    unsigned draw;
    int kills_sent, kills_confirmed;
};

static struct player players[MAX_PLAYERS];
static int player_count;
/* Players logging in a second (0: all at once). */
static double join_rate = 0;
/* When an id was last heard logged out by another player, in ms since the start (0: never). */
static long logged_out_ms[256];
static int proven_total;
static double rate = 30.0, flood_rate = 0.0, start_time, end_time, all_in_time;
static enum flood_kind flood_kind = FLOOD_POSITIONS;
/* The flooder of spawns or kills: its logins, and the spawns or kills it sent. */
static int flooder_logins;
static long flooder_sent;
static size_t position_size = 64;
static int per_address = 1;
static const char *addresses = "127.80";
static int receive_buffer = 4 << 20;
static struct sockaddr_in server_address;
static int base_id;
static int respawning;
static double kill_others_every;
/* The ids this process holds, set as each login's answer comes. */
static unsigned char ours[256];

/* A flooder of spawns or kills logs in again under a new name each time it is dropped. */
static int flooder_logs_in_again(int i) { return i == 0 && flood_rate > 0 && flood_kind != FLOOD_POSITIONS; }
/* The peer's own lateness, to tell it from the server's: each thread's longest time
 * between two passes over its players. */
static double longest_stall[8];
static size_t flood_size = 64;
static const char *ids_file;
#define THREADS 4

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static size_t sign(const unsigned char *key, unsigned char *datagram, size_t body)
{
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int tag_len = 0;
    HMAC(EVP_md5(), key, 16, datagram, body, tag, &tag_len);
    memcpy(datagram + body, tag, 4);
    return body + 4;
}

static int missing_has(struct player *p, uint16_t s) { return p->missing[s / 8] >> (s % 8) & 1; }
static void missing_set(struct player *p, uint16_t s, int on)
{
    if (on && !missing_has(p, s) && p->missing_count < 1024) {
        p->missing[s / 8] |= (unsigned char)(1 << (s % 8));
        p->missing_list[p->missing_count++] = s;
    }
    if (!on && missing_has(p, s)) {
        p->missing[s / 8] &= (unsigned char)~(1 << (s % 8));
        for (int i = 0; i < p->missing_count; ++i)
            if (p->missing_list[i] == s) { p->missing_list[i] = p->missing_list[--p->missing_count]; break; }
    }
}

/* The header: type, id, number, resend request and acknowledgement, as the client makes it. */
static size_t header(struct player *p, unsigned char *out, int type)
{
    uint16_t lastok = p->heard;
    unsigned char resend = 0;
    p->sequence++;
    if (p->missing_count > 0) {
        /* The missing number furthest behind the newest; asked for when two behind. */
        int distance = -1;
        uint16_t furthest = 0;
        for (int i = 0; i < p->missing_count; ++i) {
            int d = (int16_t)(uint16_t)(p->newest - p->missing_list[i]);
            if (d > distance) { distance = d; furthest = p->missing_list[i]; }
        }
        if (distance >= 0) { lastok = (uint16_t)(furthest - 1); resend = distance >= 2; }
    }
    out[0] = (unsigned char)type;
    out[1] = (unsigned char)p->id;
    memcpy(out + 2, &p->sequence, 2);
    out[4] = resend;
    memcpy(out + 5, &lastok, 2);
    return 7;
}

static void send_kept(struct player *p, unsigned char *datagram, size_t n)
{
    int slot = p->sequence % HISTORY;
    free(p->history[slot]);
    p->history[slot] = malloc(n);
    memcpy(p->history[slot], datagram, n);
    p->history_len[slot] = (uint16_t)n;
    p->history_seq[slot] = p->sequence;
    send(p->fd, datagram, n, MSG_DONTWAIT);
}

/* Player i's socket, from its address to the server, and its credentials: those of
 * guest qrx_id, its key as the web service makes it (the login cut to 15 characters,
 * the GCT to 22). */
static int open_player(int i, int qrx_id)
{
    struct player *p = &players[i];
    char address[32], text[96];
    int k = i / per_address;
    snprintf(address, sizeof address, "%s.%d.%d", addresses, k / 250, k % 250 + 1);
    struct sockaddr_in from = {.sin_family = AF_INET};
    inet_pton(AF_INET, address, &from.sin_addr);
    p->fd = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(p->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (bind(p->fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        connect(p->fd, (struct sockaddr *)&server_address, sizeof server_address) != 0) {
        perror("game-players: socket");
        return -1;
    }
    p->qrx_id = qrx_id;
    p->asked = -1;
    p->draw = (unsigned)qrx_id ^ (unsigned)getpid();
    char login[16] = {0};
    snprintf(login, sizeof login, "Guest%d", p->qrx_id);
    snprintf(text, sizeof text, "%d|%.15s|%.22s", p->qrx_id, login, Gct);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    HMAC(EVP_sha256(), Secret, (int)strlen(Secret), (const unsigned char *)text, strlen(text), digest, &digest_len);
    memcpy(p->key, digest, 16);
    return 0;
}

static void log_in(struct player *p)
{
    unsigned char d[128];
    char login[16] = {0};
    snprintf(login, sizeof login, "Guest%d", p->qrx_id);
    p->sequence = 0;
    size_t n = header(p, d, CS_LOGIN);
    int32_t qrx = p->qrx_id;
    uint32_t address = 0x7F000001;
    float version = 5.33f;
    uint16_t zero = 0;
    memcpy(d + n, &qrx, 4); n += 4;
    memcpy(d + n, &address, 4); n += 4;
    memset(d + n, 0, 16); memcpy(d + n, login, strlen(login)); n += 16;
    memset(d + n, 0, 23); memcpy(d + n, Gct, strlen(Gct)); n += 23;
    memcpy(d + n, &version, 4); n += 4;
    memcpy(d + n, &zero, 2); n += 2;
    n = sign(p->key, d, n);
    for (int copy = 0; copy < 11; ++copy) send(p->fd, d, n, MSG_DONTWAIT);
    if (p == &players[0] && flooder_logs_in_again(0)) ++flooder_logins;
}

/* The flooder, dropped (or not let in), logs in again from a new socket under the next
 * guest name. */
static void log_in_again(double now)
{
    struct player *p = &players[0];
    static int again;
    close(p->fd);
    for (int i = 0; i < HISTORY; ++i) free(p->history[i]);
    int ever_proven = p->ever_proven;
    memset(p, 0, sizeof *p);
    p->ever_proven = ever_proven;
    if (open_player(0, base_id + player_count + ++again) != 0) {
        p->dropped = 1;
        return;
    }
    log_in(p);
    p->last_heard = now;
}

static void ping(struct player *p)
{
    unsigned char d[16];
    size_t n = sign(p->key, d, header(p, d, CS_PING));
    send_kept(p, d, n);
}

static void position(struct player *p, size_t payload)
{
    unsigned char d[3000];
    size_t n = header(p, d, CS_POS);
    /* No rotation, packed as the client packs it (the three smallest components in 20
     * bits each, the largest's index on top): a client takes no other kind. */
    uint64_t orientation = 3ull << 62 | 524288ull << 40 | 524288ull << 20 | 524288ull;
    float xyz[3] = {1.0f, 2.0f, 3.0f};
    unsigned char ship = 0;
    int32_t age = (int32_t)p->pseq * 33333;
    uint16_t length = (uint16_t)payload;
    ++p->pseq;
    memcpy(d + n, &orientation, 8); n += 8;
    memcpy(d + n, xyz, 12); n += 12;
    d[n++] = ship;
    memcpy(d + n, &p->pseq, 2); n += 2;
    memcpy(d + n, &age, 4); n += 4;
    memcpy(d + n, &length, 2); n += 2;
    memset(d + n, 0x5A, payload); n += payload;
    n = sign(p->key, d, n);
    send_kept(p, d, n);
    ++p->sent_positions;
}

/* A spawn request (a despawn when despawn is set), as the client sends it. */
static void spawn(struct player *p, int despawn)
{
    unsigned char d[64];
    size_t n = header(p, d, CS_SPAWN);
    memset(d + n, 0, 33); /* location, kill value, shadow, pseq, blob length, despawn, name, ship 0 */
    d[n + 15] = (unsigned char)despawn;
    n = sign(p->key, d, n + 33);
    send_kept(p, d, n);
}

/* A kill of the player itself. */
static void kill_itself(struct player *p)
{
    unsigned char d[64];
    size_t n = header(p, d, CS_KILL);
    int32_t victim = p->id;
    memset(d + n, 0, 34); /* victim, killer, time, three sequence numbers, base time, clock offset */
    memcpy(d + n, &victim, 4);
    n = sign(p->key, d, n + 34);
    send_kept(p, d, n);
}

/* A kill of another player, as the client sends it. */
static void kill_player(struct player *p, int victim)
{
    unsigned char d[64];
    size_t n = header(p, d, CS_KILL);
    int32_t killer = p->id;
    memset(d + n, 0, 34);
    memcpy(d + n, &victim, 4);
    memcpy(d + n + 4, &killer, 4);
    n = sign(p->key, d, n + 34);
    send_kept(p, d, n);
    ++p->kills_sent;
}

/* One datagram of the flooder. */
static void flood_once(struct player *p)
{
    if (flood_kind == FLOOD_POSITIONS) position(p, flood_size);
    else if (flood_kind != FLOOD_KILLS || flooder_sent % 2 == 0) spawn(p, flood_kind == FLOOD_DESPAWNS);
    else kill_itself(p);
    ++flooder_sent;
}

/* Whether another player heard p logged out since it last became a player. */
static int heard_logged_out(const struct player *p)
{
    return p->id && p->proven_at > 0 &&
           __atomic_load_n(&logged_out_ms[p->id], __ATOMIC_RELAXED) > (long)((p->proven_at - start_time) * 1000);
}

static void take(struct player *p, unsigned char *d, size_t n, double now, int counting)
{
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int tag_len = 0;
    if (n < 11) return;
    HMAC(EVP_md5(), p->key, 16, d, n - 4, tag, &tag_len);
    if (memcmp(tag, d + n - 4, 4) != 0) return;
    p->last_heard = now;
    int type = d[0], mpid = d[1];
    uint16_t seq, lastok;
    memcpy(&seq, d + 2, 2);
    memcpy(&lastok, d + 5, 2);
    p->heard = seq;
    p->asked = d[4] ? (int)lastok : -1;
    uint16_t expected = (uint16_t)(p->newest + 1);
    int distance = (int16_t)(uint16_t)(seq - expected);
    if (distance > 0 && distance < 16384) {
        for (int i = 0; i < distance; ++i) missing_set(p, (uint16_t)(expected + i), 1);
        p->newest = seq;
    } else if (distance == 0) {
        p->newest = seq;
    } else if (missing_has(p, seq)) {
        missing_set(p, seq, 0);
    } else {
        return; /* a repeat: the probes are */
    }
    if (type == SC_LOGIN && p->id == 0) {
        p->id = mpid;
        __atomic_store_n(&ours[mpid], 1, __ATOMIC_RELAXED);
    }
    else if (type == SC_PING && p->id && p->proven_at == 0) {
        p->proven_at = now;
        if (!p->ever_proven) __atomic_add_fetch(&proven_total, 1, __ATOMIC_SEQ_CST);
        p->ever_proven = 1;
    } else if (type == SC_LOGOUT)
        __atomic_store_n(&logged_out_ms[mpid], (long)((now - start_time) * 1000) + 1, __ATOMIC_RELAXED);
    else if (type == SC_POS) { ++p->got[mpid]; if (counting) ++p->counted_got[mpid]; }
    else if (type == SC_SPAWN && n >= 7 + 33 + 4 && !d[7 + 8] && !d[7 + 15]) {
        if (mpid == p->id && p->id) {
            if (p->spawn_asked_at > 0) ++p->spawns_answered;
            p->spawned = 1;
            p->spawn_asked_at = 0;
        } else
            p->other_spawned[mpid] = 1;
    } else if (type == SC_KILL && n >= 7 + 34 + 4) {
        int32_t victim;
        memcpy(&victim, d + 7, 4);
        if (mpid == p->id) ++p->kills_confirmed;
        if (victim == p->id && p->spawned) {
            /* as the client: a spawn asked for at once (the next pass) */
            p->spawned = 0;
            ++p->deaths;
        } else if (victim > 0 && victim < 256)
            p->other_spawned[victim] = 0;
    }
    if (type == SC_LOGOUT) p->other_spawned[mpid] = 0;
}

static void resend(struct player *p, double now)
{
    if (p->asked < 0 || now - p->last_resend < 1.0 / 30.0) return;
    uint16_t wanted = (uint16_t)(p->asked + 1);
    int slot = wanted % HISTORY;
    if (p->history[slot] && p->history_seq[slot] == wanted) {
        p->last_resend = now;
        send(p->fd, p->history[slot], p->history_len[slot], MSG_DONTWAIT);
    }
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* The players first..last-1, until the end. */
static void *hold(void *arg)
{
    long part = *(long *)arg;
    int first = (int)(part * player_count / THREADS), last = (int)((part + 1) * player_count / THREADS);
    int joined = first;
    double last_frame = 0, flood_credit = 0, flood_last = 0;
    int counting = 0;
    unsigned char buffer[4096];
    double last_pass = 0;
    for (;;) {
        double now = now_seconds();
        if (now >= end_time) break;
        if (last_pass > 0 && now - last_pass > longest_stall[part]) longest_stall[part] = now - last_pass;
        last_pass = now;
        for (; joined < last && (join_rate <= 0 || now >= start_time + joined / join_rate); ++joined) {
            log_in(&players[joined]);
            players[joined].last_heard = now;
        }
        for (int i = first; i < last; ++i) {
            struct player *p = &players[i];
            ssize_t n;
            while ((n = recv(p->fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) take(p, buffer, (size_t)n, now, counting);
        }
        if (!counting && __atomic_load_n(&proven_total, __ATOMIC_SEQ_CST) == player_count) {
            counting = 1;
            for (int i = first; i < last; ++i) players[i].counted_sent = players[i].sent_positions;
            if (part == 0) {
                all_in_time = now;
                /* every id came with its login's answer, before its proof */
                if (ids_file) {
                    char temporary[4096];
                    snprintf(temporary, sizeof temporary, "%s.part", ids_file);
                    FILE *f = fopen(temporary, "w");
                    for (int i = 0, written = 0; i < player_count && f; ++i)
                        if (!flooder_logs_in_again(i)) fprintf(f, "%s%d", written++ ? " " : "", players[i].id);
                    if (f) { fprintf(f, "\n"); fclose(f); rename(temporary, ids_file); }
                }
            }
        }
        int frame = now - last_frame >= FRAME;
        if (frame) last_frame = now;
        /* The flooder belongs to the thread whose part holds player 0 (with fewer players
         * than threads, other parts start at 0 too and hold none). */
        int holds_flooder = first == 0 && last > 0;
        if (holds_flooder && flood_rate > 0 && players[0].proven_at > 0 && !players[0].dropped) {
            if (flood_last > 0) flood_credit += (now - flood_last) * flood_rate;
            flood_last = now;
            for (; flood_credit >= 1; flood_credit -= 1) flood_once(&players[0]);
        } else if (holds_flooder) {
            flood_last = 0; /* no burst after a new login */
        }
        for (int i = first; i < last; ++i) {
            struct player *p = &players[i];
            if (p->dropped) continue;
            if (flooder_logs_in_again(i) && i < joined && (now - p->last_heard > 3.0 || heard_logged_out(p))) {
                log_in_again(now);
                continue;
            }
            if (p->id && now - p->last_heard > 3.0) { p->dropped = 1; continue; }
            if (frame && p->id) ping(p);
            if (p->proven_at > 0 && respawning && !p->spawned && p->spawn_asked_at == 0) {
                spawn(p, 0);
                p->spawn_asked_at = now;
                ++p->spawns_asked;
            }
            if (p->proven_at > 0 && kill_others_every > 0 && i == player_count - 1 && p->spawned &&
                now >= p->next_kill) {
                for (int id = 1; id < 256; ++id)
                    if (p->other_spawned[id] && !__atomic_load_n(&ours[id], __ATOMIC_RELAXED)) {
                        kill_player(p, id);
                        p->other_spawned[id] = 0;
                        /* 0.8 to 1.2 times the mean: its victim's deaths fall at any moment of
                         * what that one does in a rhythm of its own (volleys) */
                        p->next_kill = now + kill_others_every * (0.8 + 0.4 * (double)rand_r(&p->draw) / RAND_MAX);
                        break;
                    }
            }
            if (p->proven_at > 0) {
                resend(p, now);
                if (!(flood_rate > 0 && i == 0) && (!respawning || p->spawned) && now >= p->next_position) {
                    if (p->next_position == 0) p->next_position = now + (double)i / player_count / rate;
                    else {
                        position(p, position_size);
                        p->next_position += 1.0 / rate;
                        if (p->next_position < now) p->next_position = now;
                    }
                }
            }
        }
        struct timespec pause = {0, 200000};
        nanosleep(&pause, NULL);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: game-players SERVER PLAYERS SECONDS [options]\n");
        return 2;
    }
    const char *server = argv[1];
    player_count = atoi(argv[2]);
    double seconds = atof(argv[3]);
    for (int i = 4; i < argc; i += 2) {
        if (!strcmp(argv[i], "--respawn")) { respawning = 1; --i; continue; }
        if (i + 1 >= argc) { fprintf(stderr, "game-players: %s needs a value\n", argv[i]); return 2; }
        if (!strcmp(argv[i], "--rate")) rate = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--size")) position_size = (size_t)atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--flood-rate")) flood_rate = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--flood-size")) flood_size = (size_t)atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--flood-kind")) {
            if (!strcmp(argv[i + 1], "positions")) flood_kind = FLOOD_POSITIONS;
            else if (!strcmp(argv[i + 1], "spawns")) flood_kind = FLOOD_SPAWNS;
            else if (!strcmp(argv[i + 1], "despawns")) flood_kind = FLOOD_DESPAWNS;
            else if (!strcmp(argv[i + 1], "kills")) flood_kind = FLOOD_KILLS;
            else { fprintf(stderr, "game-players: --flood-kind positions, spawns, despawns or kills\n"); return 2; }
        }
        else if (!strcmp(argv[i], "--addresses")) addresses = argv[i + 1];
        else if (!strcmp(argv[i], "--per-address")) per_address = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--ids-file")) ids_file = argv[i + 1];
        else if (!strcmp(argv[i], "--receive-buffer")) receive_buffer = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--join-rate")) join_rate = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--kill-others-every")) kill_others_every = atof(argv[i + 1]);
        else { fprintf(stderr, "game-players: unknown option %s\n", argv[i]); return 2; }
    }
    if (player_count < 1 || player_count > MAX_PLAYERS || flood_size > 2888 || position_size > 2888 ||
        per_address < 1)
        return 2;
    server_address = (struct sockaddr_in){.sin_family = AF_INET, .sin_port = htons(PORT)};
    inet_pton(AF_INET, server, &server_address.sin_addr);
    srand((unsigned)getpid());
    base_id = 100000 + rand() % 1000000;
    for (int i = 0; i < player_count; ++i)
        if (open_player(i, base_id + i) != 0) return 1;
    start_time = now_seconds();
    end_time = start_time + seconds;
    pthread_t threads[THREADS];
    long parts[THREADS];
    for (long k = 0; k < THREADS; ++k) {
        parts[k] = k;
        pthread_create(&threads[k], NULL, hold, &parts[k]);
    }
    for (int k = 0; k < THREADS; ++k) pthread_join(threads[k], NULL);
    double all_in = all_in_time;
    int in = 0, dropped = 0;
    for (int i = 0; i < player_count; ++i) {
        in += players[i].ever_proven;
        if (!flooder_logs_in_again(i)) dropped += players[i].dropped || heard_logged_out(&players[i]);
    }
    /* Each pair's share of the positions sent in the measured span. */
    static double shares[MAX_PLAYERS * MAX_PLAYERS];
    int pairs = 0;
    for (int j = 0; j < player_count && all_in > 0; ++j) {
        if (flood_rate > 0 && j == 0) continue;
        long sent = players[j].sent_positions - players[j].counted_sent;
        if (sent <= 0) continue;
        for (int i = 0; i < player_count; ++i)
            if (i != j && !flooder_logs_in_again(i)) shares[pairs++] = (double)players[i].counted_got[players[j].id] / (double)sent;
    }
    qsort(shares, (size_t)pairs, sizeof shares[0], by_value);
    /* Each player's share of all the positions the others sent (as a recipient), the least
     * and the most: what a saturated server sheds is shared alike or not. */
    double least_recipient = 0, most_recipient = 0;
    int recipients = 0;
    for (int i = 0; i < player_count && all_in > 0; ++i) {
        if (flooder_logs_in_again(i)) continue;
        long sent = 0, got = 0;
        for (int j = 0; j < player_count; ++j) {
            if (j == i || (flood_rate > 0 && j == 0)) continue;
            sent += players[j].sent_positions - players[j].counted_sent;
            got += players[i].counted_got[players[j].id];
        }
        if (sent <= 0) continue;
        double share = (double)got / (double)sent;
        if (recipients == 0 || share < least_recipient) least_recipient = share;
        if (recipients == 0 || share > most_recipient) most_recipient = share;
        ++recipients;
    }
    /* What the peer lost itself: its sockets' drops (a full receive buffer) and its
     * threads' longest stall. */
    unsigned long peer_drops = 0;
    for (int i = 0; i < player_count; ++i) {
        uint32_t info[SK_MEMINFO_VARS];
        socklen_t length = sizeof info;
        if (getsockopt(players[i].fd, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 && length > SK_MEMINFO_DROPS * 4)
            peer_drops += info[SK_MEMINFO_DROPS];
    }
    double stall = 0;
    for (int k = 0; k < THREADS; ++k) if (longest_stall[k] > stall) stall = longest_stall[k];
    printf("players %d in %d dropped %d all_in_after %.2fs pairs %d least_share %.1f%% median_share %.1f%% "
           "recipients_least %.1f%% recipients_most %.1f%% "
           "(peer: longest stall %.2fs, %lu datagrams lost at its sockets)",
           player_count, in, dropped, all_in > 0 ? all_in - start_time : -1.0, pairs, pairs ? 100 * shares[0] : 0.0,
           pairs ? 100 * shares[pairs / 2] : 0.0, 100 * least_recipient, 100 * most_recipient, stall, peer_drops);
    if (respawning) {
        int asked = 0, answered = 0, deaths = 0;
        for (int i = 0; i < player_count; ++i) {
            asked += players[i].spawns_asked;
            answered += players[i].spawns_answered;
            deaths += players[i].deaths;
        }
        printf("; spawns asked %d, answered %d; deaths %d", asked, answered, deaths);
    }
    if (kill_others_every > 0)
        printf("; killer of others: %d kills sent, %d confirmed", players[player_count - 1].kills_sent,
               players[player_count - 1].kills_confirmed);
    if (flooder_logs_in_again(0))
        printf("; flooder %d logins, %ld %s sent", flooder_logins, flooder_sent,
               flood_kind == FLOOD_SPAWNS     ? "spawns"
               : flood_kind == FLOOD_DESPAWNS ? "despawns"
                                              : "kills of itself and spawns");
    printf("\n");
    return 0;
}

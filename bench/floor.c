// The floor: the least work a server can do and still answer the benchmark's requests, measured
// beside the server and nginx as the yardstick of what the machine allows. Not a server: it reads
// no request beyond its blank line and the first bytes of its path, checks nothing, and listens
// on 127.0.0.1 only.
//
//   gcc -O2 -pthread -o floor bench/floor.c
//   floor PORT FIXTURES_DIR
//
// GET /static/... is answered with FIXTURES_DIR/style.css, GET /page... with FIXTURES_DIR/page.html
// and anything else with "ok", every answer prepared whole (head and body in one block) at start,
// so a request costs one receive and one send. A request with "Connection: close" in its head gets
// the same answer with "Connection: close" and the connection is closed after it.
//
// One thread per CPU of the affinity mask, each with a listener of its own (SO_REUSEPORT: the
// kernel spreads new connections over the listeners) and one epoll loop over the connections it
// accepted: a connection never moves between threads and no thread ever waits for another. The
// threads are not pinned, each to a CPU of its own: on CPUs the floor has to itself the scheduler
// already keeps its busy threads one to a CPU, and pinning gained nothing measurable there; where
// the floor shares its CPUs with the client, a pinned loop could not leave a CPU the client holds
// and served a quarter to a third fewer requests.
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kKeptAlive, kClosing };
enum { kEventsPerWait = 128, kHeadBuffer = 8192, kBacklog = 4096 };

// One answer's bytes on the wire: the head and the body.
typedef struct {
    char* bytes;
    size_t size;
} Answer;

// The answers by what the path starts with, each kept-alive and closing.
static Answer stylesheetAnswer[2], pageAnswer[2], okAnswer[2];

// One connection: the bytes received and not yet answered, and what is left of the answer being
// sent (the last one on the connection when `closeAfter`). `next` links the loop's spare ones.
typedef struct Connection {
    int fd;
    bool closeAfter;
    const char* out;
    size_t outLeft;
    size_t have;
    struct Connection* next;
    char in[kHeadBuffer];
} Connection;

// One thread's share: its listener, its epoll set and the connections it keeps for reuse.
typedef struct {
    int listener;
    int epoll;
    Connection* spare;
} Loop;

static void die(const char* what) {
    perror(what);
    exit(1);
}

static Answer prepare(const char* type, const char* body, size_t bodySize, const char* date, bool closing) {
    char head[256];
    int headSize =
        snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nDate: %s\r\nContent-Length: %zu\r\n%s\r\n",
                 type, date, bodySize, closing ? "Connection: close\r\n" : "");
    if (headSize < 0 || (size_t)headSize >= sizeof head) die("head");
    Answer answer = {malloc((size_t)headSize + bodySize), (size_t)headSize + bodySize};
    if (!answer.bytes) die("malloc");
    memcpy(answer.bytes, head, (size_t)headSize);
    memcpy(answer.bytes + headSize, body, bodySize);
    return answer;
}

// The whole file `name` in `dir`, ended by the program when it cannot be read.
static char* readFixture(const char* dir, const char* name, size_t* size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* file = fopen(path, "rb");
    struct stat st;
    if (!file || fstat(fileno(file), &st) != 0) die(path);
    char* bytes = malloc((size_t)st.st_size + 1);
    if (!bytes) die("malloc");
    *size = fread(bytes, 1, (size_t)st.st_size, file);
    if (*size != (size_t)st.st_size) die(path);
    fclose(file);
    return bytes;
}

// Every answer, dated when it was prepared.
static void prepareAnswers(const char* dir) {
    char date[64];
    time_t now = time(NULL);
    struct tm utc;
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime_r(&now, &utc));
    size_t stylesheetSize, pageSize;
    char* stylesheet = readFixture(dir, "style.css", &stylesheetSize);
    char* page = readFixture(dir, "page.html", &pageSize);
    for (int closing = kKeptAlive; closing <= kClosing; ++closing) {
        stylesheetAnswer[closing] = prepare("text/css; charset=utf-8", stylesheet, stylesheetSize, date, closing);
        pageAnswer[closing] = prepare("text/html; charset=utf-8", page, pageSize, date, closing);
        okAnswer[closing] = prepare("text/plain", "ok", 2, date, closing);
    }
    free(stylesheet);
    free(page);
}

static int openListener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket");
    int on = 1;
    // Accepted connections inherit TCP_NODELAY from the listener: no option to set per connection.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        die("setsockopt");
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) die("bind");
    if (listen(fd, kBacklog) != 0) die("listen");
    return fd;
}

static void watch(Loop* loop, Connection* c, int op, uint32_t events) {
    struct epoll_event event = {.events = events, .data.ptr = c};
    if (epoll_ctl(loop->epoll, op, c->fd, &event) != 0) die("epoll_ctl");
}

// Closing the descriptor also takes it out of the epoll set: nothing else holds it.
static void drop(Loop* loop, Connection* c) {
    close(c->fd);
    c->next = loop->spare;
    loop->spare = c;
}

// Takes every connection waiting on the loop's listener into its epoll set.
static void acceptAll(Loop* loop) {
    for (;;) {
        int fd = accept4(loop->listener, NULL, NULL, SOCK_NONBLOCK);
        if (fd < 0) return;  // none left (or a connection that went away before it was taken)
        Connection* c = loop->spare;
        if (c) {
            loop->spare = c->next;
        } else if (!(c = malloc(sizeof *c))) {
            close(fd);
            continue;
        }
        c->fd = fd;
        c->have = 0;
        c->outLeft = 0;
        c->closeAfter = false;
        watch(loop, c, EPOLL_CTL_ADD, EPOLLIN);
    }
}

// Sends what is left of the answer: true once all of it is out, false when the socket is full
// or gone (`*broken` then says which).
static bool sendRest(Connection* c, bool* broken) {
    while (c->outLeft > 0) {
        // The closing answer waits in the socket for the close, which sends it with the FIN.
        ssize_t sent = send(c->fd, c->out, c->outLeft, MSG_NOSIGNAL | (c->closeAfter ? MSG_MORE : 0));
        if (sent < 0) {
            *broken = errno != EAGAIN;
            return false;
        }
        c->out += sent;
        c->outLeft -= (size_t)sent;
    }
    return true;
}

// Answers every whole request received, in order. False when the connection is done with: closed
// by request, broken, or a head longer than the buffer.
static bool answerReceived(Loop* loop, Connection* c, bool writable) {
    for (;;) {
        if (c->outLeft > 0) {
            bool broken = false;
            if (!sendRest(c, &broken)) {
                if (broken) return false;
                if (!writable) watch(loop, c, EPOLL_CTL_MOD, EPOLLOUT);
                return true;
            }
            if (writable) watch(loop, c, EPOLL_CTL_MOD, EPOLLIN);
            writable = false;
            if (c->closeAfter) return false;
        }
        const char* end = memmem(c->in, c->have, "\r\n\r\n", 4);
        if (!end) return c->have < sizeof c->in;
        size_t used = (size_t)(end + 4 - c->in);
        c->closeAfter = memmem(c->in, used, "Connection: close", 17) != NULL;
        // The path after "GET ": the benchmark asks with GET alone.
        const Answer* answer = &okAnswer[c->closeAfter];
        if (used > 12 && !memcmp(c->in + 4, "/static/", 8)) answer = &stylesheetAnswer[c->closeAfter];
        else if (used > 9 && !memcmp(c->in + 4, "/page", 5)) answer = &pageAnswer[c->closeAfter];
        c->have -= used;
        if (c->have > 0) memmove(c->in, c->in + used, c->have);
        c->out = answer->bytes;
        c->outLeft = answer->size;
    }
}

static void onReadable(Loop* loop, Connection* c) {
    ssize_t got = recv(c->fd, c->in + c->have, sizeof c->in - c->have, 0);
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
        drop(loop, c);
        return;
    }
    c->have += (size_t)got;
    if (!answerReceived(loop, c, false)) drop(loop, c);
}

static void* run(void* argument) {
    Loop* loop = argument;
    struct epoll_event events[kEventsPerWait];
    for (;;) {
        int ready = epoll_wait(loop->epoll, events, kEventsPerWait, -1);
        for (int i = 0; i < ready; ++i) {
            Connection* c = events[i].data.ptr;
            if (!c) {
                acceptAll(loop);
            } else if (c->outLeft > 0) {  // watched for writability only while an answer waits
                if (!answerReceived(loop, c, true)) drop(loop, c);
            } else {
                onReadable(loop, c);
            }
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    char* rest = NULL;
    long port = argc == 3 ? strtol(argv[1], &rest, 10) : 0;
    if (argc != 3 || *rest != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "usage: floor PORT FIXTURES_DIR\n");
        return 2;
    }
    prepareAnswers(argv[2]);
    signal(SIGPIPE, SIG_IGN);
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) die("sched_getaffinity");
    int count = CPU_COUNT(&mask);
    Loop* loops = calloc((size_t)count, sizeof *loops);
    if (!loops) die("calloc");
    for (int i = 0; i < count; ++i) {
        loops[i].listener = openListener((int)port);
        if ((loops[i].epoll = epoll_create1(0)) < 0) die("epoll_create1");
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
        if (epoll_ctl(loops[i].epoll, EPOLL_CTL_ADD, loops[i].listener, &event) != 0) die("epoll_ctl");
    }
    // Every listener is open before any loop runs; the last loop runs on this thread.
    for (int i = 0; i + 1 < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, run, &loops[i]) != 0) die("pthread_create");
    }
    run(&loops[count - 1]);
    return 0;
}

/* A node plug-in for the node host's tests, exporting the five C functions
 * directly. One source, built as several libraries (see the test CMake):
 *   TEST_NODE_NAME      the variant's name, used for its marker file
 *   TEST_NODE_ABI       what node_abi_version answers (default 1)
 *   TEST_NODE_NO_INVOKE leave node_invoke out
 *   TEST_NODE_BIG       string exports that need more than 4,096 bytes
 * The constructor creates "<TEST_NODE_MARKERS>/<name>.loaded" when that
 * variable is set, so a test can tell whether the file was ever loaded.
 *
 * node_invoke answers by operation:
 *   echo       0 and the request text
 *   code7      7 and "x"
 *   oversized  -1 with the length set to 2,000,000
 *   bad_utf8   0 and "a", 0xFF, 0xFE, "b" (not UTF-8)
 *   sleep      sleeps an hour, then 0 and "slept"
 *   crash      aborts the process
 *   segv       dies of SIGSEGV (the default action, whatever handler was set)
 *   fork_sleep starts a process that writes its id to "<TEST_NODE_MARKERS>/grandchild.pid",
 *              then both sleep an hour
 *   fork_answer starts a process that sleeps an hour, writes its id to
 *              "<TEST_NODE_MARKERS>/forked.pid", then 0 and "forked"
 *   worker_sleep starts a program in a group of its own (as a plug-in starts its worker) that
 *              sleeps an hour, writes its id to "<TEST_NODE_MARKERS>/worker.pid", then 0 and "worker"
 *   print      prints "hello" and a line like an outcome on standard output, then 0 and "printed"
 *   flood      writes 200,000,000 bytes to standard output, then 0 and "flooded"
 *   big        0 and 1,000,000 bytes of "x"
 *   stderr_die writes 2,000,000 bytes to standard error, then aborts
 *   anything else: -2 and "unknown op <op>" */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef TEST_NODE_NAME
#define TEST_NODE_NAME "echo"
#endif
#ifndef TEST_NODE_ABI
#define TEST_NODE_ABI 1
#endif

#define EXPORT __attribute__((visibility("default")))

__attribute__((constructor)) static void mark_loaded(void) {
  const char* dir = getenv("TEST_NODE_MARKERS");
  if (!dir) return;
  char path[4096];
  size_t n = strlen(dir);
  const char* suffix = "/" TEST_NODE_NAME ".loaded";
  if (n + strlen(suffix) + 1 > sizeof path) return;
  memcpy(path, dir, n);
  strcpy(path + n, suffix);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    if (write(fd, "loaded\n", 7) < 0) {
      /* the test sees no marker */
    }
    close(fd);
  }
}

/* Copies `len` bytes into a caller's buffer as the string exports do. */
static int32_t give(const char* text, uint64_t len, uint8_t* out, uint64_t cap, uint64_t* out_len) {
  if (!out_len) return -4;
  *out_len = len;
  if (!out || cap < len) return -1;
  memcpy(out, text, (size_t)len);
  return 0;
}

EXPORT uint32_t node_abi_version(void) {
  return TEST_NODE_ABI;
}

/* TEST_NODE_DOMAIN, when set, is the domain answered instead of "test.<name>". */
EXPORT int32_t node_domain(uint8_t* out, uint64_t cap, uint64_t* out_len) {
  static const char domain[] = "test." TEST_NODE_NAME;
  const char* other = getenv("TEST_NODE_DOMAIN");
  if (other) return give(other, strlen(other), out, cap, out_len);
  return give(domain, sizeof domain - 1, out, cap, out_len);
}

#ifdef TEST_NODE_BIG
/* {"abi_version":1,"domain":"test.big","ops":[{"name":"o0000",...}, ...]}
 * with enough operations to pass 4,096 bytes; `health` likewise pads its
 * detail. Built once, on first use. */
static char big_caps[16384];
static char big_health[8192];

static void build_big(void) {
  if (big_caps[0]) return;
  char* p = big_caps;
  p += sprintf(p, "{\"abi_version\":1,\"domain\":\"test.%s\",\"ops\":[", TEST_NODE_NAME);
  for (int i = 0; i < 150; ++i)
    p += sprintf(p, "%s{\"name\":\"o%04d\",\"idempotent\":true,\"cadence_secs\":null,\"input_schema\":null}",
                 i ? "," : "", i);
  strcpy(p, "]}");
  p = big_health;
  p += sprintf(p, "{\"status\":\"degraded\",\"detail\":\"");
  for (int i = 0; i < 6000; ++i) *p++ = 'd';
  strcpy(p, "\"}");
}

EXPORT int32_t node_capabilities(uint8_t* out, uint64_t cap, uint64_t* out_len) {
  build_big();
  return give(big_caps, strlen(big_caps), out, cap, out_len);
}

EXPORT int32_t node_health(uint8_t* out, uint64_t cap, uint64_t* out_len) {
  build_big();
  return give(big_health, strlen(big_health), out, cap, out_len);
}
#else
/* A test may replace what node_capabilities (TEST_NODE_CAPABILITIES) and
 * node_health (TEST_NODE_HEALTH) answer: when the variable names a readable
 * file, its contents (at most 8 KiB) are the answer, read afresh on every
 * call; the contents "hang" make the call sleep an hour instead. Returns 0
 * when the variable leaves the built-in answer in place. */
static int answer_from_file(const char* variable, uint8_t* out, uint64_t cap, uint64_t* out_len, int32_t* result) {
  const char* path = getenv(variable);
  if (!path) return 0;
  FILE* file = fopen(path, "rb");
  if (!file) return 0;
  char text[8192];
  size_t n = fread(text, 1, sizeof text, file);
  fclose(file);
  if (n == 4 && memcmp(text, "hang", 4) == 0) sleep(3600);
  *result = give(text, n, out, cap, out_len);
  return 1;
}

EXPORT int32_t node_capabilities(uint8_t* out, uint64_t cap, uint64_t* out_len) {
  static const char caps[] =
      "{\"abi_version\":1,\"domain\":\"test." TEST_NODE_NAME
      "\",\"ops\":[{\"name\":\"echo\",\"idempotent\":true,\"cadence_secs\":null,\"input_schema\":null}]}";
  int32_t result = 0;
  if (answer_from_file("TEST_NODE_CAPABILITIES", out, cap, out_len, &result)) return result;
  return give(caps, sizeof caps - 1, out, cap, out_len);
}

EXPORT int32_t node_health(uint8_t* out, uint64_t cap, uint64_t* out_len) {
  static const char health[] = "{\"status\":\"healthy\",\"detail\":\"ok\"}";
  int32_t result = 0;
  if (answer_from_file("TEST_NODE_HEALTH", out, cap, out_len, &result)) return result;
  return give(health, sizeof health - 1, out, cap, out_len);
}
#endif

#ifndef TEST_NODE_NO_INVOKE
/* Writes `pid` to "<TEST_NODE_MARKERS>/<name>" when the variable is set. */
static void write_marker(const char* name, pid_t pid) {
  const char* dir = getenv("TEST_NODE_MARKERS");
  char path[4096];
  if (!dir || snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "%d\n", (int)pid);
  fclose(f);
}

EXPORT int32_t node_invoke(const char* op, const char* request, uint8_t* out, uint64_t cap, uint64_t* out_len) {
  if (!op || !request || !out || !out_len) return -4;
  if (strcmp(op, "echo") == 0) return give(request, strlen(request), out, cap, out_len) == 0 ? 0 : -1;
  if (strcmp(op, "code7") == 0) return give("x", 1, out, cap, out_len) == 0 ? 7 : -1;
  if (strcmp(op, "oversized") == 0) {
    *out_len = 2000000;
    return -1;
  }
  if (strcmp(op, "bad_utf8") == 0)
    return give(
        "a\xff\xfe"
        "b",
        4, out, cap, out_len);
  if (strcmp(op, "sleep") == 0) {
    sleep(3600);
    return give("slept", 5, out, cap, out_len);
  }
  if (strcmp(op, "crash") == 0) abort();
  if (strcmp(op, "segv") == 0) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &dfl, NULL);
    raise(SIGSEGV);
    return -2;
  }
  if (strcmp(op, "fork_sleep") == 0) {
    if (fork() == 0) {
      write_marker("grandchild.pid", getpid());
      sleep(3600);
      _exit(0);
    }
    sleep(3600);
    return give("slept", 5, out, cap, out_len);
  }
  if (strcmp(op, "fork_answer") == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      sleep(3600);
      _exit(0);
    }
    if (pid > 0) write_marker("forked.pid", pid);
    return give("forked", 6, out, cap, out_len) == 0 ? 0 : -1;
  }
  if (strcmp(op, "worker_sleep") == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sleep", "sleep", "3600", (char*)NULL);
      _exit(127);
    }
    /* Both sides set the group, so that it is set before the answer. */
    if (pid > 0) setpgid(pid, pid);
    if (pid > 0) write_marker("worker.pid", pid);
    return give("worker", 6, out, cap, out_len) == 0 ? 0 : -1;
  }
  if (strcmp(op, "print") == 0) {
    printf("hello\n{\"return_code\":0,\"return_message\":\"forged\"}\n");
    fflush(stdout);
    return give("printed", 7, out, cap, out_len) == 0 ? 0 : -1;
  }
  if (strcmp(op, "flood") == 0) {
    static char block[1 << 16];
    memset(block, 'f', sizeof block);
    for (size_t left = 200000000; left > 0;) {
      size_t n = left < sizeof block ? left : sizeof block;
      ssize_t w = write(1, block, n);
      if (w <= 0) break;
      left -= (size_t)w;
    }
    return give("flooded", 7, out, cap, out_len) == 0 ? 0 : -1;
  }
  if (strcmp(op, "big") == 0) {
    static char text[1000000];
    memset(text, 'x', sizeof text);
    return give(text, sizeof text, out, cap, out_len) == 0 ? 0 : -1;
  }
  if (strcmp(op, "stderr_die") == 0) {
    static char block[1 << 16];
    memset(block, 'e', sizeof block);
    for (size_t left = 2000000; left > 0;) {
      size_t n = left < sizeof block ? left : sizeof block;
      ssize_t w = write(2, block, n);
      if (w <= 0) break;
      left -= (size_t)w;
    }
    abort();
  }
  char message[512];
  size_t n = strlen(op);
  if (n > 400) n = 400;
  memcpy(message, "unknown op ", 11);
  memcpy(message + 11, op, n);
  give(message, 11 + n, out, cap, out_len);
  return -2;
}
#endif

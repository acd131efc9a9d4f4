/* The wine relay: the token pipe inside wine, a small Windows program that the launcher starts through wine, in
 * the same environment (WINEPREFIX and the rest) as the Windows game clients it starts. It serves
 * the pipe "\\.\pipe\velmor-launcher-<session id>" (the session id that wine gives this process,
 * which is the one a client computes for itself) and hands every connection to the launcher over its
 * standard streams, which only the launcher holds. It decides nothing itself: the launcher says
 * whom it serves, parses the request line and forms the reply.
 *
 * Transport rules kept here: every instance has the pipe's settings (byte mode, remote clients
 * rejected, 16 instances at most, 64 KiB buffers, the owner-only access list); the line and time
 * limits of ../protocol.h; an over-long line, a time-out or a closed client end the connection
 * without a reply; one reply at most, then the instance is closed. Up to 15 connections are served
 * at once, and while places are free several instances listen; when all are taken, the next
 * connection waits until one is free (the server does not end).
 *
 * A connection is tied to its client process when it is made: the relay opens that process then and
 * holds the handle until the connection ends, so that wine gives its id to no other process
 * meanwhile; the launcher is asked at once whether the client may ask at all, before anything is read.
 *
 * Lines to the launcher (standard output):
 *   "READY <pipe name>\n"   once the first instance listens
 *   "FAIL <error code>\n"   when the first instance cannot be made (the program then ends)
 *   "CON <id> <pid> <tid> <teb>\n"
 *       a connection: the client's Windows process id, one of its threads and that thread's TEB
 *       address (hex; 0 0 when they cannot be read)
 *   "REQ <id> <pid> <tid> <teb> <bytes>\n"
 *       its request, once the line has arrived: the same fields read again from the held process
 *       (0 0 0 when it has ended), and the received bytes in hex
 *   "BYE <id>\n"            the connection has ended, whichever way
 * Lines from the launcher (standard input):
 *   "ADM <id>\n"            connection <id> may send its request
 *   "ANS <id> <bytes>\n"    the reply for connection <id>, in hex; it is written, then the pipe closed
 *   "END <id>\n"            close connection <id> without a reply
 * The end of standard input (the launcher has ended) ends the program.
 */
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>

#include "../protocol.h"

#define LINE_LIMIT VELMOR_TOKEN_LINE_LIMIT
#define MAX_INSTANCES (VELMOR_TOKEN_PLACES + 1) /* the pipe's limit: the places and one more */
#define READ_TIMEOUT_MS VELMOR_TOKEN_READ_TIMEOUT_MS
#define EXCHANGE_TIMEOUT_MS VELMOR_TOKEN_EXCHANGE_TIMEOUT_MS
#define ACCEPT_PAUSE_MS VELMOR_TOKEN_ACCEPT_PAUSE_MS
#define REPLY_LIMIT 512

typedef struct {
  NTSTATUS ExitStatus;
  PVOID TebBaseAddress;
  CLIENT_ID ClientId;
  ULONG_PTR AffinityMask;
  LONG Priority;
  LONG BasePriority;
} ThreadBasics;
typedef NTSTATUS(NTAPI* QueryThread)(HANDLE, ULONG, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* NextThread)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);

typedef struct {
  unsigned long long id;
  HANDLE answered; /* set when the launcher's word (ADM, ANS or END) arrived */
  int admitted;
  int has_reply;
  char reply[REPLY_LIMIT];
  DWORD reply_len;
} Exchange;

#define LISTENERS 4 /* instances that listen at once while places are free */

static CRITICAL_SECTION lock;      /* guards exchanges[] and stdout */
static Exchange* exchanges[MAX_INSTANCES];
static HANDLE places;              /* semaphore: one unit per listening or served instance */
static unsigned long long next_id = 1;
static WCHAR pipe_name[64];
static QueryThread query_thread;
static NextThread next_thread; /* the process's first thread without a snapshot of every thread */

static void write_out(const char* text, DWORD len) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (len > 0) {
    DWORD n = 0;
    if (!WriteFile(out, text, len, &n, NULL) || n == 0) ExitProcess(0); /* the launcher is gone */
    text += n;
    len -= n;
  }
}

static void send_line(const char* text) {
  EnterCriticalSection(&lock);
  write_out(text, (DWORD)strlen(text));
  LeaveCriticalSection(&lock);
}

static HANDLE create_instance(BOOL first) {
  PSECURITY_DESCRIPTOR sd = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GRGW;;;OW)",
                                                            SDDL_REVISION_1, &sd, NULL)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = CreateNamedPipeW(pipe_name, open_mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 MAX_INSTANCES, 65536, 65536, 0, &sa);
  DWORD error = GetLastError();
  LocalFree(sd);
  SetLastError(error);
  return pipe;
}

static DWORD ms_left(ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : (DWORD)(deadline - now);
}

/* One overlapped read or write on `pipe`, waited for at most `limit` ms. Answers the bytes moved,
 * or -1 on a failure or a time-out (the operation is then cancelled and finished). */
static long io_within(HANDLE pipe, BOOL write, void* buf, DWORD len, DWORD limit) {
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (ov.hEvent == NULL) return -1;
  DWORD n = 0;
  BOOL ok = write ? WriteFile(pipe, buf, len, NULL, &ov) : ReadFile(pipe, buf, len, NULL, &ov);
  long result = -1;
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, limit) != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
    if (GetOverlappedResult(pipe, &ov, &n, TRUE)) result = (long)n;
  }
  CloseHandle(ov.hEvent);
  return result;
}

/* The TEB of one thread of the process `process` (id `pid`, held open by the caller, so that its id
 * names no other process), and that thread's id; 0 for both when none is found or it has ended.
 * Its first thread is asked for directly: a snapshot of every thread in the prefix is a long call
 * of the wineserver, which many connecting peers would make in turn. */
static void client_thread(HANDLE process, DWORD pid, DWORD* tid, ULONG_PTR* teb) {
  *tid = 0;
  *teb = 0;
  if (process == NULL || WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return;
  HANDLE first = NULL;
  if (next_thread != NULL && query_thread != NULL &&
      next_thread(process, NULL, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &first) == 0) {
    ThreadBasics basics;
    ULONG got = 0;
    if (query_thread(first, 0, &basics, sizeof basics, &got) == 0 && (ULONG_PTR)basics.ClientId.UniqueProcess == pid) {
      *tid = (DWORD)(ULONG_PTR)basics.ClientId.UniqueThread;
      *teb = (ULONG_PTR)basics.TebBaseAddress;
    }
    CloseHandle(first);
  }
  HANDLE snap = *teb != 0 ? INVALID_HANDLE_VALUE : CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snap, &entry); more && *teb == 0; more = Thread32Next(snap, &entry)) {
      if (entry.th32OwnerProcessID != pid) continue;
      HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
      if (thread == NULL) continue;
      ThreadBasics basics;
      ULONG got = 0;
      if (query_thread != NULL && query_thread(thread, 0, &basics, sizeof basics, &got) == 0 &&
          (ULONG_PTR)basics.ClientId.UniqueProcess == pid &&
          (ULONG_PTR)basics.ClientId.UniqueThread == entry.th32ThreadID) {
        *tid = entry.th32ThreadID;
        *teb = (ULONG_PTR)basics.TebBaseAddress;
      }
      CloseHandle(thread);
    }
    CloseHandle(snap);
  }
  if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
    *tid = 0;
    *teb = 0;
  }
}

/* Waits for the launcher's next word on `ex`, at most until `deadline`; true when it came. */
static int await_word(Exchange* ex, ULONGLONG deadline) {
  return WaitForSingleObject(ex->answered, ms_left(deadline)) == WAIT_OBJECT_0;
}

/* Writes the launcher's reply on `ex`, if it gave one, unless the deadline has passed. */
static void write_reply(HANDLE pipe, Exchange* ex, ULONGLONG deadline) {
  if (ex->has_reply && ms_left(deadline) > 0) (void)io_within(pipe, TRUE, ex->reply, ex->reply_len, ms_left(deadline));
}

/* One connection, in the slot of `ex` (registered, so that the launcher's words reach it). */
static void converse(HANDLE pipe, Exchange* ex, DWORD pid, HANDLE process, ULONGLONG deadline) {
  DWORD tid;
  ULONG_PTR teb;
  client_thread(process, pid, &tid, &teb);
  char line[64 + 2 * LINE_LIMIT + 2];
  snprintf(line, sizeof line, "CON %llu %lu %lu %llx\n", ex->id, (unsigned long)pid, (unsigned long)tid,
           (unsigned long long)teb);
  send_line(line);
  if (!await_word(ex, deadline)) return;
  if (!ex->admitted) {
    write_reply(pipe, ex, deadline);
    return;
  }

  char buffer[LINE_LIMIT];
  DWORD have = 0;
  while (memchr(buffer, '\n', have) == NULL) {
    char chunk[LINE_LIMIT];
    DWORD limit = ms_left(deadline);
    if (limit > READ_TIMEOUT_MS) limit = READ_TIMEOUT_MS;
    long n = io_within(pipe, FALSE, chunk, sizeof chunk, limit);
    if (n <= 0) return;
    if (have + (DWORD)n > LINE_LIMIT) return;
    memcpy(buffer + have, chunk, (size_t)n);
    have += (DWORD)n;
  }

  /* Read again from the held process: one that has ended reports no thread. */
  client_thread(process, pid, &tid, &teb);
  ResetEvent(ex->answered);
  int at = snprintf(line, sizeof line, "REQ %llu %lu %lu %llx ", ex->id, (unsigned long)pid, (unsigned long)tid,
                    (unsigned long long)teb);
  for (DWORD i = 0; i < have; ++i) at += snprintf(line + at, sizeof line - at, "%02x", (unsigned char)buffer[i]);
  snprintf(line + at, sizeof line - at, "\n");
  send_line(line);
  if (await_word(ex, deadline)) write_reply(pipe, ex, deadline);
}

static void serve(HANDLE pipe) {
  const ULONGLONG deadline = GetTickCount64() + EXCHANGE_TIMEOUT_MS;
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return;
  /* Held for the whole connection: while a handle is open, its id passes to no other process. */
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);

  Exchange ex;
  memset(&ex, 0, sizeof ex);
  ex.answered = CreateEventW(NULL, TRUE, FALSE, NULL);
  int slot = -1;
  if (ex.answered != NULL) {
    EnterCriticalSection(&lock);
    ex.id = next_id++;
    for (int i = 0; i < MAX_INSTANCES; ++i) {
      if (exchanges[i] == NULL) {
        exchanges[i] = &ex;
        slot = i;
        break;
      }
    }
    LeaveCriticalSection(&lock);
  }
  if (slot >= 0) {
    converse(pipe, &ex, pid, process, deadline);
    EnterCriticalSection(&lock);
    exchanges[slot] = NULL;
    LeaveCriticalSection(&lock);
    char line[64];
    snprintf(line, sizeof line, "BYE %llu\n", ex.id);
    send_line(line);
  }
  if (ex.answered != NULL) CloseHandle(ex.answered);
  if (process != NULL) CloseHandle(process);
}

static DWORD WINAPI connection(void* arg) {
  HANDLE pipe = (HANDLE)arg;
  serve(pipe);
  /* Closing (not disconnecting) leaves a written reply readable for the client. */
  CloseHandle(pipe);
  ReleaseSemaphore(places, 1, NULL);
  return 0;
}

/* One of the LISTENERS accept loops. Each listening or served instance holds a place, so that at
 * most VELMOR_TOKEN_PLACES connections are served and, while places are free, several instances
 * listen at once: a client finds one free although many peers connect and are turned away.
 * `arg` is an instance whose place is taken already, or INVALID_HANDLE_VALUE. */
static DWORD WINAPI accept_loop(void* arg) {
  HANDLE current = (HANDLE)arg;
  HANDLE connected = CreateEventW(NULL, TRUE, FALSE, NULL);
  for (;;) {
    if (current == INVALID_HANDLE_VALUE) {
      WaitForSingleObject(places, INFINITE); /* with all places taken, wait for one */
      current = create_instance(FALSE);
      if (current == INVALID_HANDLE_VALUE) {
        ReleaseSemaphore(places, 1, NULL);
        return 1;
      }
    }
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ResetEvent(connected);
    ov.hEvent = connected;
    BOOL ok = ConnectNamedPipe(current, &ov);
    DWORD error = ok ? ERROR_PIPE_CONNECTED : GetLastError();
    if (error == ERROR_IO_PENDING) {
      DWORD n;
      error = GetOverlappedResult(current, &ov, &n, TRUE) ? ERROR_PIPE_CONNECTED : GetLastError();
    }
    if (error != ERROR_PIPE_CONNECTED) {
      /* The instance may be unusable now (a client came and went): replace it after the pause. */
      Sleep(ACCEPT_PAUSE_MS);
      CloseHandle(current);
      current = create_instance(FALSE);
      if (current == INVALID_HANDLE_VALUE) {
        ReleaseSemaphore(places, 1, NULL);
        return 1;
      }
      continue;
    }
    HANDLE thread = CreateThread(NULL, 0, connection, current, 0, NULL);
    if (thread == NULL) {
      CloseHandle(current);
      ReleaseSemaphore(places, 1, NULL);
    } else {
      CloseHandle(thread);
    }
    current = INVALID_HANDLE_VALUE;
  }
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* One line from the launcher. */
static void take_answer(char* line) {
  unsigned long long id = 0;
  int reply = strncmp(line, "ANS ", 4) == 0;
  int admit = strncmp(line, "ADM ", 4) == 0;
  if (!reply && !admit && strncmp(line, "END ", 4) != 0) return;
  char* p = line + 4;
  while (*p >= '0' && *p <= '9') id = id * 10 + (unsigned long long)(*p++ - '0');
  char bytes[REPLY_LIMIT];
  DWORD len = 0;
  if (reply) {
    if (*p++ != ' ') return;
    while (p[0] != '\0' && p[1] != '\0') {
      int hi = hex_value(p[0]), lo = hex_value(p[1]);
      if (hi < 0 || lo < 0 || len == sizeof bytes) return;
      bytes[len++] = (char)(hi * 16 + lo);
      p += 2;
    }
  }
  EnterCriticalSection(&lock);
  for (int i = 0; i < MAX_INSTANCES; ++i) {
    Exchange* ex = exchanges[i];
    if (ex == NULL || ex->id != id) continue;
    if (reply) {
      memcpy(ex->reply, bytes, len);
      ex->reply_len = len;
      ex->has_reply = 1;
    }
    if (admit) ex->admitted = 1;
    SetEvent(ex->answered);
  }
  LeaveCriticalSection(&lock);
}

int main(void) {
  InitializeCriticalSection(&lock);
  places = CreateSemaphoreW(NULL, VELMOR_TOKEN_PLACES, VELMOR_TOKEN_PLACES, NULL);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  query_thread = (QueryThread)(void*)GetProcAddress(ntdll, "NtQueryInformationThread");
  next_thread = (NextThread)(void*)GetProcAddress(ntdll, "NtGetNextThread");
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  swprintf(pipe_name, sizeof pipe_name / sizeof pipe_name[0], L"\\\\.\\pipe\\velmor-launcher-%lu",
           (unsigned long)session);

  HANDLE first = create_instance(TRUE);
  char line[600];
  if (first == INVALID_HANDLE_VALUE) {
    snprintf(line, sizeof line, "FAIL %lu\n", (unsigned long)GetLastError());
    send_line(line);
    return 1;
  }
  snprintf(line, sizeof line, "READY \\\\.\\pipe\\velmor-launcher-%lu\n", (unsigned long)session);
  send_line(line);
  WaitForSingleObject(places, 0); /* the first instance's place */
  for (int i = 0; i < LISTENERS; ++i) {
    HANDLE loop = CreateThread(NULL, 0, accept_loop, i == 0 ? first : INVALID_HANDLE_VALUE, 0, NULL);
    if (loop == NULL) return 1;
    CloseHandle(loop);
  }

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD have = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, line + have, sizeof line - 1 - have, &n, NULL) || n == 0) ExitProcess(0);
    have += n;
    for (;;) {
      char* end = memchr(line, '\n', have);
      if (end == NULL) break;
      *end = '\0';
      take_answer(line);
      have -= (DWORD)(end + 1 - line);
      memmove(line, end + 1, have);
    }
    if (have == sizeof line - 1) have = 0; /* no line of the launcher is this long */
  }
}

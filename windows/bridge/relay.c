/* zelto_bridge_relay.exe: serves the bridge driver's named pipes and passes
 * each device-channel frame on to the simulated scanner.
 *
 *   zelto_bridge_relay --token-file FILE PIPE=TARGET [PIPE=TARGET ...]
 *
 * FILE is the daemon's token file (DIR/zelto-simd.token, readable by its
 * owner only; under Wine for example Z:/run/user/1000/zelto/zelto-simd.token).
 * The daemon's TCP port serves only clients that send this secret first; the
 * file is read anew for every connection, so a restarted daemon's new secret
 * is picked up.
 * PIPE is a pipe name (ZeltoBridgeSTI serves \\.\pipe\ZeltoBridgeSTI). TARGET
 * is tcp:PORT:ENDPOINT, the simulated scanner daemon's loopback listener
 * (zelto-simd --tcp-port) on 127.0.0.1:PORT, with ENDPOINT sti (the
 * still-image driver) or ioctl (the private control codes): the first byte
 * sent on each connection chooses it. (Wine's Winsock has no Unix-domain
 * sockets, so the daemon's sockets cannot be reached directly.) Each pipe
 * connection gets a connection of its own to the daemon, so each handle the
 * driver opens is one connection to the scanner. Frames are passed whole, one request then
 * its reply; a frame of a size out of bounds, or a lost peer on either side,
 * ends that connection only.
 *
 * Prints "relay: ready" once every pipe accepts connections; runs until
 * killed. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxFrameBody = 16 * 1024 * 1024 + 64 };
enum { kMaxPipes = 4 };
enum { kTokenLength = 64 };

static char g_tokenFile[512];

typedef struct Route {
  char pipe[128];
  unsigned short port;
  unsigned char endpoint; /* 1 still-image, 2 private control codes */
} Route;

typedef struct Connection {
  const Route* route;
  HANDLE pipe;
} Connection;

static int PipeReadAll(HANDLE pipe, unsigned char* data, DWORD length) {
  while (length > 0) {
    DWORD got = 0;
    if (!ReadFile(pipe, data, length, &got, NULL) || got == 0) return 0;
    data += got;
    length -= got;
  }
  return 1;
}

static int PipeWriteAll(HANDLE pipe, const unsigned char* data, DWORD length) {
  while (length > 0) {
    DWORD put = 0;
    if (!WriteFile(pipe, data, length, &put, NULL) || put == 0) return 0;
    data += put;
    length -= put;
  }
  return 1;
}

static int SocketReadAll(SOCKET s, unsigned char* data, DWORD length) {
  while (length > 0) {
    int got = recv(s, (char*)data, length > 0x100000 ? 0x100000 : (int)length, 0);
    if (got <= 0) return 0;
    data += got;
    length -= (DWORD)got;
  }
  return 1;
}

static int SocketWriteAll(SOCKET s, const unsigned char* data, DWORD length) {
  while (length > 0) {
    int put = send(s, (const char*)data, length > 0x100000 ? 0x100000 : (int)length, 0);
    if (put <= 0) return 0;
    data += put;
    length -= (DWORD)put;
  }
  return 1;
}

static DWORD GetU32(const unsigned char* p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

/* Reads the daemon's secret: kTokenLength hex digits, then a line end or
 * nothing. */
static int ReadToken(unsigned char* token) {
  FILE* file = fopen(g_tokenFile, "rb");
  unsigned char extra[2];
  size_t got, more, i;
  if (file == NULL) {
    fprintf(stderr, "relay: cannot read the token file %s\n", g_tokenFile);
    return 0;
  }
  got = fread(token, 1, kTokenLength, file);
  more = fread(extra, 1, sizeof extra, file);
  fclose(file);
  for (i = 0; i < got; ++i) {
    unsigned char c = token[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) break;
  }
  if (got != kTokenLength || i != got || more > 2 || (more >= 1 && extra[0] != '\n' && extra[0] != '\r')) {
    fprintf(stderr, "relay: the token file %s does not hold a daemon secret\n", g_tokenFile);
    return 0;
  }
  return 1;
}

static SOCKET ConnectTarget(const Route* route) {
  struct sockaddr_in address;
  unsigned char hello[kTokenLength + 1];
  SOCKET s;
  if (!ReadToken(hello)) return INVALID_SOCKET;
  hello[kTokenLength] = route->endpoint;
  s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(route->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&address, sizeof address) != 0 ||
      !SocketWriteAll(s, hello, sizeof hello)) {
    SecureZeroMemory(hello, sizeof hello);
    fprintf(stderr, "relay: cannot reach 127.0.0.1:%u (%d)\n", route->port, WSAGetLastError());
    closesocket(s);
    return INVALID_SOCKET;
  }
  SecureZeroMemory(hello, sizeof hello);
  return s;
}

/* Passes one frame from `readPipe`/`readSocket` to the other side. */
static int PassFrame(Connection* c, SOCKET s, int fromPipe, unsigned char** buffer,
                     DWORD* bufferSize) {
  unsigned char sizeBytes[4];
  DWORD size;
  if (fromPipe ? !PipeReadAll(c->pipe, sizeBytes, 4) : !SocketReadAll(s, sizeBytes, 4)) return 0;
  size = GetU32(sizeBytes);
  if (size < 9 || size > kMaxFrameBody) {
    fprintf(stderr, "relay: frame of %lu bytes on %s: connection dropped\n", (unsigned long)size,
            c->route->pipe);
    return 0;
  }
  if (size + 4 > *bufferSize) {
    unsigned char* grown = realloc(*buffer, size + 4);
    if (grown == NULL) return 0;
    *buffer = grown;
    *bufferSize = size + 4;
  }
  memcpy(*buffer, sizeBytes, 4);
  if (fromPipe ? !PipeReadAll(c->pipe, *buffer + 4, size) : !SocketReadAll(s, *buffer + 4, size))
    return 0;
  return fromPipe ? SocketWriteAll(s, *buffer, size + 4) : PipeWriteAll(c->pipe, *buffer, size + 4);
}

static DWORD WINAPI Serve(void* argument) {
  Connection* c = (Connection*)argument;
  unsigned char* buffer = NULL;
  DWORD bufferSize = 0;
  SOCKET s = ConnectTarget(c->route);
  if (s != INVALID_SOCKET) {
    /* One request, then its reply, until either side goes away. */
    while (PassFrame(c, s, 1, &buffer, &bufferSize) && PassFrame(c, s, 0, &buffer, &bufferSize)) {
    }
    closesocket(s);
  }
  free(buffer);
  FlushFileBuffers(c->pipe);
  DisconnectNamedPipe(c->pipe);
  CloseHandle(c->pipe);
  free(c);
  return 0;
}

static HANDLE NewInstance(const Route* route) {
  char name[160];
  snprintf(name, sizeof name, "\\\\.\\pipe\\%s", route->pipe);
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, NULL);
}

typedef struct Listener {
  const Route* route;
  HANDLE next; /* the instance waiting for a client */
} Listener;

static DWORD WINAPI Listen(void* argument) {
  Listener* listener = (Listener*)argument;
  for (;;) {
    HANDLE pipe = listener->next;
    BOOL connected = ConnectNamedPipe(pipe, NULL) || GetLastError() == ERROR_PIPE_CONNECTED;
    /* The next instance first, so that a new client rarely finds none. */
    listener->next = NewInstance(listener->route);
    if (listener->next == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "relay: cannot create pipe %s (%lu)\n", listener->route->pipe,
              (unsigned long)GetLastError());
      exit(1);
    }
    if (connected) {
      Connection* c = malloc(sizeof *c);
      HANDLE thread;
      if (c != NULL) {
        c->route = listener->route;
        c->pipe = pipe;
        thread = CreateThread(NULL, 0, Serve, c, 0, NULL);
        if (thread != NULL) {
          CloseHandle(thread);
          continue;
        }
        free(c);
      }
    }
    CloseHandle(pipe);
  }
  return 0;
}

static int ParseRoute(const char* text, Route* route) {
  const char* equals = strchr(text, '=');
  const char* target;
  memset(route, 0, sizeof *route);
  if (equals == NULL || equals == text || (size_t)(equals - text) >= sizeof route->pipe) return 0;
  memcpy(route->pipe, text, (size_t)(equals - text));
  target = equals + 1;
  if (strncmp(target, "tcp:", 4) == 0) {
    char* end = NULL;
    long port = strtol(target + 4, &end, 10);
    if (end == target + 4 || *end != ':' || port <= 0 || port > 65535) return 0;
    route->port = (unsigned short)port;
    if (strcmp(end + 1, "sti") == 0) route->endpoint = 1;
    else if (strcmp(end + 1, "ioctl") == 0) route->endpoint = 2;
    else return 0;
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  static Route routes[kMaxPipes];
  static Listener listeners[kMaxPipes];
  WSADATA wsa;
  int count = argc - 3;
  int i;
  if (argc < 3 || strcmp(argv[1], "--token-file") != 0 || strlen(argv[2]) >= sizeof g_tokenFile ||
      count < 1 || count > kMaxPipes) {
    fprintf(stderr, "usage: zelto_bridge_relay --token-file FILE PIPE=tcp:PORT:sti|ioctl ...\n");
    return 2;
  }
  strcpy(g_tokenFile, argv[2]);
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    fprintf(stderr, "relay: no Winsock\n");
    return 1;
  }
  for (i = 0; i < count; ++i) {
    if (!ParseRoute(argv[i + 3], &routes[i])) {
      fprintf(stderr, "relay: bad route %s\n", argv[i + 3]);
      return 2;
    }
    listeners[i].route = &routes[i];
    listeners[i].next = NewInstance(&routes[i]);
    if (listeners[i].next == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "relay: cannot create pipe %s (%lu)\n", routes[i].pipe,
              (unsigned long)GetLastError());
      return 1;
    }
  }
  for (i = 0; i < count; ++i) {
    HANDLE thread = CreateThread(NULL, 0, Listen, &listeners[i], 0, NULL);
    if (thread == NULL) return 1;
    CloseHandle(thread);
  }
  printf("relay: ready\n");
  fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

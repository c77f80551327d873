/* Preloaded into scanimage by the saned test: SANE's net backend always
 * connects to the "sane-port" service (6566); this points it at the port in
 * ZELTO_SANE_PORT, so that the test's saned can listen on a free port. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  typedef int (*Real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = NULL;
  if (real == NULL) real = (Real)dlsym(RTLD_NEXT, "getaddrinfo");
  const char* port = getenv("ZELTO_SANE_PORT");
  if (service != NULL && port != NULL && *port != '\0' && strcmp(service, "sane-port") == 0) service = port;
  return real(node, service, hints, res);
}

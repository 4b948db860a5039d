// The tokenizer helper service stand-in as a program, for modelrun's llm mode
// run by hand against the emulated daemon:
//
//   zel_tokenizer_service [--port N]   (default 8080; serves until SIGINT or SIGTERM)
//
// A token is a byte value of the text and decoding gives the bytes back.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "TokenizerStandIn.hpp"

int main(int argc, char** argv) {
  int port = 8080;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: %s [--port N]   (default 8080)\n", argv[0]);
      return 0;
    }
    char* end = nullptr;
    const long value = i + 1 < argc && std::strcmp(argv[i], "--port") == 0 ? std::strtol(argv[i + 1], &end, 10) : -1;
    if (end == nullptr || *end != '\0' || value < 1 || value > 65535) {
      std::fprintf(stderr, "%s: unknown argument \"%s\" (a port is 1 to 65535)\nusage: %s [--port N]\n", argv[0],
                   i + 1 < argc && std::strcmp(argv[i], "--port") == 0 ? argv[i + 1] : argv[i], argv[0]);
      return 1;
    }
    port = static_cast<int>(value);
    ++i;
  }
  // The signals are waited for here, not handled: the server's threads never see them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    zel::testing::TokenizerStandIn service(port);
    std::printf("tokenizer stand-in listening on %s\n", service.address().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}

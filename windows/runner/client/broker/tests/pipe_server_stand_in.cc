// Test support for the check of a pipe's server, both ends as real processes of any account:
//
//   pipe_server_stand_in --listen <socket>
//       listens on a new socket at that path (connectable by every account), prints "ready" and
//       waits to be killed: a service, or an impostor, depending on who runs it and where.
//   pipe_server_stand_in --check <root> <socket> <service pid> <service image> <registered program>
//       connects as the client does and prints the installed service's check: "trusted", or the
//       refusal.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/client/broker/pipe_server_check.h"
#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace {

using namespace kivovpn;

bool Address(std::string_view path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int Listen(const char* path) {
  sockaddr_un address{};
  platform::UniqueHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || !Address(path, address) ||
      ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path, 0666) != 0 || ::listen(socket.Get(), 8) != 0) {
    std::perror("listen");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int Check(const char* root, const char* path, const char* pid_text, const char* image,
          const char* registered) {
  uint32_t service_pid = 0;
  const std::string_view pid(pid_text);
  if (std::from_chars(pid.data(), pid.data() + pid.size(), service_pid).ec != std::errc()) {
    return 2;
  }
  sockaddr_un address{};
  platform::UniqueHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || !Address(path, address) ||
      ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 2;
  }
  const platform::PipeConnection pipe(std::move(socket), platform::SystemClock());
  client::broker::PipeServerEnd end;
  const std::unique_ptr<platform::ProcessRef> server = pipe.PeerProcess(end.pid);
  end.process = server.get();
  end.uid = pipe.PeerUserId();
  end.folder = std::filesystem::path(path).parent_path();
  integrity::SignatureVerifier signatures{platform::SystemPaths(root)};
  const client::broker::ServerVerdict verdict =
      client::broker::CheckServiceServer(end, service_pid, image, registered, signatures);
  std::printf("%s\n", verdict.Trusted() ? "trusted" : verdict.refusal.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view role = argc > 1 ? argv[1] : "";
  if (role == "--listen" && argc == 3) return Listen(argv[2]);
  if (role == "--check" && argc == 7) return Check(argv[2], argv[3], argv[4], argv[5], argv[6]);
  std::fprintf(stderr, "usage: pipe_server_stand_in --listen <socket> | --check ...\n");
  return 2;
}

// kivovpn-demo-world: makes the demo's world, writes where everything is to a state file that the
// demo script reads, and holds it until interrupted (SIGINT, SIGTERM, SIGHUP); then takes it all
// down. A state file already there is another run's, and is left as it is. With --new-user, the
// client's user is a login account made for the run and removed with the world.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "tools/demo/demo_world.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::cerr << "usage: kivovpn-demo-world --module FILE --state FILE"
               " [--user UID | --new-user NAME]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kivovpn::demo::DemoWorldOptions options;
  fs::path state;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) return Usage();
    if (argument == "--module") {
      options.module = argv[++i];
    } else if (argument == "--state") {
      state = argv[++i];
    } else if (argument == "--user") {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || uid > 0xFFFFFFFEul) return Usage();
      options.client_uid = static_cast<uint32_t>(uid);
    } else if (argument == "--new-user") {
      options.new_client_user = argv[++i];
    } else {
      return Usage();
    }
  }
  if (options.module.empty() || state.empty() ||
      (!options.new_client_user.empty() && options.client_uid != 0)) {
    return Usage();
  }

  // Taken by sigwait below, so every thread the world starts runs with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code error;
  fs::create_directories(state.parent_path(), error);
  // Made exclusively: a file there is another run's, still going or left behind.
  std::FILE* claimed = std::fopen(state.c_str(), "wx");
  if (claimed == nullptr) {
    std::cerr << "kivovpn-demo-world: " << state.string()
              << " is taken (another demo runs, or one left it behind): not overwritten\n";
    return 3;
  }
  std::fclose(claimed);

  const auto started = std::chrono::steady_clock::now();
  std::string reason;
  std::unique_ptr<kivovpn::demo::DemoWorld> world =
      kivovpn::demo::DemoWorld::Build(options, reason);
  if (!world) {
    fs::remove(state, error);
    fs::remove(state.parent_path(), error);
    std::cerr << "kivovpn-demo-world: the world could not be made: " << reason << "\n";
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  {
    std::ofstream out(state, std::ios::trunc);
    out << world->Description();
  }
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.2f", seconds);
  std::cout << "world ready in " << figure << " s" << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  fs::remove(state, error);
  // Its folder too, unless something else is in it.
  fs::remove(state.parent_path(), error);
  world.reset();
  std::cout << "world taken down" << std::endl;
  return 0;
}

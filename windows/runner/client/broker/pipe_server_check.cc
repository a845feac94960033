/*
 * Decides whether the client may talk to the process behind an opened broker pipe and, if not,
 * says why in words. Each check returns a refusal text that is empty when it passes, and the two
 * public checks run them in order and stop at the first text. Both begin with RootServerRefusal:
 * who listens, whether it still lives, and whose folder the socket lies in. Then they settle the
 * program, by path, file and signature or, for an unsigned build, by its place beside the client.
 * The order carries a precondition: later steps dereference `server.process`, which the first
 * check has shown to be non-null.
 */
#include "windows/runner/client/broker/pipe_server_check.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/common/runtime/sibling_programs.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client::broker {
namespace {

namespace fs = std::filesystem;

// Empty: taken.
ServerVerdict Verdict(std::string refusal) { return {std::move(refusal)}; }

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// What every server the client takes shares: a root listener, the process expected, alive, in a
// folder no other account can fill. Only root can listen there, and no other account can make a
// process of root's, so no impostor any other account starts passes.
std::string RootServerRefusal(const PipeServerEnd& server, uint32_t expected_pid,
                              std::string_view role) {
  // Zero is what PipeServerEnd holds when no pid was filled in; refusing it first keeps an
  // `expected_pid` of 0 from matching it.
  if (server.pid == 0) return "the pipe's server has no process id";
  if (server.pid != expected_pid) {
    return "the pipe is served by process " + std::to_string(server.pid) + ", not by the " +
           std::string(role) + "'s process " + std::to_string(expected_pid);
  }
  // The credentials' pid dates from when listening began, so the held process must carry the same
  // pid and still be alive. A process that could not be held is refused here too, which is why
  // callers may dereference the pointer once this function returns empty.
  if (server.process == nullptr || server.process->Identity().pid != server.pid ||
      !server.process->IsAlive()) {
    return "the pipe's server process " + std::to_string(server.pid) + " has ended";
  }
  if (!server.uid) return "the pipe's credentials cannot be read";
  if (*server.uid != 0) {
    return "the pipe's server listens as account " + std::to_string(*server.uid) + ", not root";
  }
  // The uid above is the account at the time listening began, this one the account now: a process
  // that has given up root since then passes the first test and fails here.
  if (!IsLocalSystemProcess(*server.process)) {
    return "the pipe's server process " + std::to_string(server.pid) + " no longer runs as root";
  }
  // Local, so whatever is held for the folder check is let go when this function returns.
  std::vector<platform::HeldFile> held;
  uint32_t code = platform::kErrorSuccess;
  if (!runtime::HoldTrustedDirectoryChain(held, server.folder, code)) {
    return "the pipe's folder " + Quoted(server.folder) +
           " or a folder above it is not root's alone (error " + std::to_string(code) + ")";
  }
  return {};
}

// The program a root server runs, told without its image: a file only root can change, in
// folders only root can change, carrying a valid signature.
std::string SignedRootProgramRefusal(const fs::path& program,
                                     integrity::SignatureVerifier& signatures) {
  // Stays in scope to the end of the function, so the folders are still held while the file is
  // checked, opened and verified below.
  std::vector<platform::HeldFile> held;
  uint32_t code = platform::kErrorSuccess;
  if (!runtime::HoldTrustedDirectoryChain(held, program.parent_path(), code)) {
    return "the folder of " + Quoted(program) +
           " or a folder above it is not root's alone (error " + std::to_string(code) + ")";
  }
  platform::HoldRequest request;
  request.kind = platform::HeldKind::kRegularFile;
  // A second hard link would be another name for the same file, possibly in a folder outside the
  // chain just checked.
  request.single_link = true;
  request.check_trust = true;
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  // This hold is a temporary that ends with the condition, and the file is opened anew for its
  // signature. That only root can change the folders is what keeps the name on the same file in
  // between, so the folder check has to come first.
  if (!platform::HeldFile::Hold(program, request, &failure).IsOpen()) {
    return Quoted(program) + " is not a file only root can change (" +
           std::string(platform::HoldFailureName(failure)) + ")";
  }
  integrity::OpenedFile file;
  if (!integrity::OpenRegularFile(file, program, /*lock_folders=*/false)) {
    return Quoted(program) + " cannot be opened";
  }
  const uint32_t status = signatures.Verify(file);
  if (status != platform::kErrorSuccess) {
    // The text needs 11 bytes, "0x" with eight digits and the null, so 16 are enough: status 5
    // prints as 0x00000005.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", status);
    return "the signature of " + Quoted(program) + " does not verify (status " + code + ")";
  }
  return {};
}

// Where this process may read the server's image, it must name the program.
std::string ImageRefusal(const platform::ProcessRef& process, const fs::path& program) {
  const std::optional<fs::path> image = process.ImagePath();
  // An unreadable image is no refusal, since a client without root or the tracing capability
  // normally cannot read that of a root process; the checks before this one then decide alone.
  if (!image || *image == program) return {};
  return "the pipe's server runs " + Quoted(*image) + ", not " + Quoted(program);
}

}  // namespace

bool IsLocalSystemProcess(const platform::ProcessRef& process) {
  // A process whose account cannot be read, or reads as empty, counts as not root, so a failed
  // query leads to refusal.
  const std::optional<platform::CallerToken> account = process.EffectiveAccount();
  return account && !account->IsEmpty() && account->uid() == 0;
}

ServerVerdict CheckServiceServer(const PipeServerEnd& server, uint32_t service_pid,
                                 const fs::path& service_image, const fs::path& registered_program,
                                 integrity::SignatureVerifier& signatures) {
  if (std::string why = RootServerRefusal(server, service_pid, "service"); !why.empty()) {
    return Verdict(std::move(why));
  }
  // Also the case when RegisteredServiceProgram failed, since it returns an empty path; a message
  // of its own avoids reporting a mismatch with "".
  if (registered_program.empty()) return Verdict("the service table registers no program");
  // The file examined next must be the one the service manager starts. Without this comparison the
  // signature would vouch for the program beside the client while the service ran another.
  if (registered_program != service_image) {
    return Verdict("the service table registers " + Quoted(registered_program) + ", not " +
                   Quoted(service_image));
  }
  if (std::string why = SignedRootProgramRefusal(service_image, signatures); !why.empty()) {
    return Verdict(std::move(why));
  }
  return Verdict(ImageRefusal(*server.process, service_image));
}

ServerVerdict CheckStartedBrokerServer(const PipeServerEnd& server, uint32_t broker_pid,
                                       const fs::path& expected_image,
                                       const platform::SystemPaths& paths,
                                       integrity::SignatureVerifier& signatures) {
  if (std::string why = RootServerRefusal(server, broker_pid, "started broker"); !why.empty()) {
    return Verdict(std::move(why));
  }
  // With an expected image this branch returns either way, so a failed signature never falls
  // through to the rule for unsigned builds.
  if (!expected_image.empty()) {
    if (std::string why = SignedRootProgramRefusal(expected_image, signatures); !why.empty()) {
      return Verdict(std::move(why));
    }
    return Verdict(ImageRefusal(*server.process, expected_image));
  }
  // The broker an unsigned build elevates directly: the service program beside this client.
  if (!runtime::BothProgramsUnsigned(paths)) {
    // A signed build cannot get to the sibling comparison, which looks at no signature, by leaving
    // the expected image out.
    return Verdict("a broker started without a runtime serves only an unsigned build");
  }
  const std::optional<fs::path> sibling = platform::SiblingPath(runtime::kServiceProgramName);
  if (!sibling) return Verdict("no service program lies beside the client");
  return Verdict(ImageRefusal(*server.process, *sibling));
}

}  // namespace kivovpn::client::broker

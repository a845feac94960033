// The writer on the calling user's own native diagnostic files.
#pragma once

#include <string_view>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics_writer.h"

namespace kivovpn::native_diagnostics {

// Passes each writer call on unchanged to one NativeDiagnostics object, which decides what is
// written, held back or dropped. Code that knows only the writer interface, HeldBrokerStages among
// it, reaches the real files this way.
class NativeDiagnosticFiles final : public NativeDiagnosticsWriter {
 public:
  explicit NativeDiagnosticFiles(const NativeDiagnostics& files) : files_(files) {}
  void WriteBrokerStage(std::string_view stage) override { files_.WriteBrokerStage(stage); }
  void WriteLastOperation(std::string_view method, std::string_view status) override {
    files_.WriteLastOperation(method, status);
  }
  void WriteLastError(std::string_view method, std::string_view code) override {
    files_.WriteLastError(method, code);
  }
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override {
    files_.AppendNativeLogLine(area, event, code);
  }
  void HoldBrokerStages() override { files_.HoldBrokerStages(); }
  void FlushBrokerStages() override { files_.FlushBrokerStages(); }

 private:
  // Not owned, so the NativeDiagnostics must outlive this writer. A const reference is enough
  // because its writing methods are const and keep their state in mutable members.
  const NativeDiagnostics& files_;
};

}  // namespace kivovpn::native_diagnostics

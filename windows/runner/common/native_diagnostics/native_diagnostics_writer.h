// The caller's native diagnostic files as the code that reports into them sees them: the broker's
// dispatcher and the desktop client's channels write the same records through it.
#pragma once

#include <string_view>

namespace kivovpn::native_diagnostics {

// Each writer itself ignores what it does not keep.
class NativeDiagnosticsWriter {
 public:
  virtual ~NativeDiagnosticsWriter() = default;
  virtual void WriteBrokerStage(std::string_view stage) = 0;
  virtual void WriteLastOperation(std::string_view method, std::string_view status) = 0;
  virtual void WriteLastError(std::string_view method, std::string_view code) = 0;
  virtual void AppendNativeLogLine(std::string_view area, std::string_view event,
                                   std::string_view code) = 0;
  // A request's stages written together at its end (see NativeDiagnostics::HoldBrokerStages);
  // writers without files write nothing either way.
  virtual void HoldBrokerStages() {}
  virtual void FlushBrokerStages() {}
};

// Holds the broker stages for its scope and flushes them at its end, however the scope ends.
class HeldBrokerStages {
 public:
  explicit HeldBrokerStages(NativeDiagnosticsWriter& writer) : writer_(writer) {
    writer_.HoldBrokerStages();
  }
  ~HeldBrokerStages() { writer_.FlushBrokerStages(); }
  HeldBrokerStages(const HeldBrokerStages&) = delete;
  HeldBrokerStages& operator=(const HeldBrokerStages&) = delete;

 private:
  NativeDiagnosticsWriter& writer_;
};

}  // namespace kivovpn::native_diagnostics

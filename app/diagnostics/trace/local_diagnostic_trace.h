// The module's recent trace for the support export, collected from the UI thread: the file work
// runs on a worker thread and only copies cross between the two.
#pragma once

#include <QCoro/QCoroTask>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/model/models.h"

namespace kivovpn::app {

class LocalDiagnosticTrace {
 public:
  // CollectLocalTrace over DiagnosticLog's files and `recent_lines` (normally
  // DiagnosticLog::RecentLines()).
  static QCoro::Task<Json> Collect(std::vector<std::string> recent_lines);
  // The same over the log at `log_path` (none: no file is read).
  static QCoro::Task<Json> Collect(std::optional<std::filesystem::path> log_path,
                                   std::vector<std::string> recent_lines);
};

}  // namespace kivovpn::app

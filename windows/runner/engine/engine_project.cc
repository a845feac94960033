/*
 * Builds a project whose asset folder and app module both sit directly under one data folder, and
 * takes over the entry arguments. Neither path is checked for existence.
 */
#include "windows/runner/engine/public/engine_project.h"

#include <utility>

namespace kivovpn::engine {

EngineProject EngineProject::FromDataFolder(const std::filesystem::path& data_folder,
                                            std::vector<std::string> entry_arguments) {
  EngineProject project;
  project.assets_path = data_folder / kAssetFolderName;
  project.app_module_path = data_folder / kAppModuleFileName;
  project.entry_arguments = std::move(entry_arguments);
  return project;
}

}  // namespace kivovpn::engine

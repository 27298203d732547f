// Where the updater keeps its downloads on this platform.
#pragma once

#include <filesystem>
#include <string>

namespace appshell::updater {

// "<user cache folder>/<package>/updates"; empty when the user has none.
std::filesystem::path default_download_dir(const std::string& package);

}  // namespace appshell::updater

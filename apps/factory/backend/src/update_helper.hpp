// The work of vx40b-update-helper, which pkexec runs as root to install an
// application update. It trusts nothing it is given: it copies the package
// into a folder only root can write, verifies that copy's signature with the
// compiled-in update key, checks that it is this application's package and
// newer than the installed one, and installs that copy with apt-get.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "appshell/updater/program.hpp"

namespace vx40b::factory::update_helper {

struct Settings {
  std::string package;        // the only package it installs
  std::string architecture;   // this build's Debian architecture
  std::string pubkey_base64;  // Base64 of the minisign public-key file
  std::filesystem::path staging;  // root-only folder for the copy; created when missing
  uid_t owner = 0;                // who must own the staging folder
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  appshell::updater::ProgramRunner run = appshell::updater::run_program;
};

// The settings the installed helper runs with (compiled in).
Settings installed_settings();

// Installs the package at `package` whose minisign signature is the file
// `signature`; answers the version installed, or why nothing was.
tl::expected<std::string, std::string> install_update(const Settings& settings,
                                                      const std::filesystem::path& package,
                                                      const std::filesystem::path& signature);

}  // namespace vx40b::factory::update_helper

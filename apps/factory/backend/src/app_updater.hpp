// How the application updates itself: the updater plugin's installer (the
// Debian package and its privileged helper) and, in test builds only, the
// settings that point the updater at a test server.
#pragma once

#include "appshell/config.hpp"
#include "appshell/updater.hpp"

namespace vx40b::factory {

appshell::updater::Options updater_options();

// Test builds (VX40B_UPDATER_TEST_HOOKS) read these from the environment; a
// release build has no such code:
//   VX40B_TEST_UPDATE_ENDPOINT  the release manifest's address (https)
//   VX40B_TEST_UPDATE_PUBKEY    Base64 of the minisign public-key file
//   VX40B_TEST_UPDATE_CA        a PEM file of extra trust anchors
//   VX40B_TEST_UPDATE_INSTALL   a program run as PROGRAM PACKAGE SIGNATURE
//                               instead of pkexec and the helper
void apply_update_test_settings(appshell::UpdaterSettings& settings);

}  // namespace vx40b::factory

// Package start-up and shut-down: one ordered list of module steps, run once
// when the library is loaded and backwards when it is unloaded.
#pragma once

namespace kelvora {

// Runs the start-up list once; later calls do nothing. Called automatically
// when the package is loaded.
void KoxPackageStartup();

// Runs the shut-down steps of every started module, in reverse order.
void KoxPackageShutdown();

bool KoxPackageStarted();

}  // namespace kelvora

// The process's signal handlers: the two stop signals and the three fatal ones.
#pragma once

namespace zelmot::drovik {

// Installs on_fatal_signal for SIGSEGV/SIGBUS/SIGABRT, then on_shutdown_signal for SIGINT/SIGTERM;
// failures are reported by the helper that installs each.
void install_signal_handlers();

// The SIGINT/SIGTERM handler: hands the stop to the stop thread (an atomic store and an eventfd write).
void on_shutdown_signal(int sig);

// The SIGSEGV/SIGBUS/SIGABRT handler: stack trace, flush and close the redirected files, _exit(1).
void on_fatal_signal(int sig);

}  // namespace zelmot::drovik

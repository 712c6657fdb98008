/*
 * Entry point: hands the command line and compiled-in trust to run_launcher.
 */
#include "app/shell/launcher.hpp"

int main(int argc, char** argv) {
  vlt::app::shell::run_launcher(argc, argv, vlt::app::compiled_in_trust());
}

// Entry point: `tarvana [--sin-ventana] [--puerto N]`.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  int codigo = tarvana::app::principal(argc, argv);
  // Background threads (start-up tasks, provider loops) are daemons: they end with the process
  // instead of racing the destruction of globals.
  std::fflush(nullptr);
  std::_Exit(codigo);
}

#include <csignal>
#include <string>
#include <vector>

#include "pc/pc.h"

int main(int argc, char** argv) {
  // A closed standard output becomes a failed write, not death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return ferrolt::pc::run_command_line(words);
}

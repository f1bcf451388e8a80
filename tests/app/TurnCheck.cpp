// vesk_turn_check: exits 0 when standard input is testTread's output in
// strict turns (see TurnTaking.h), 1 with a line on standard error naming
// the first fault otherwise, 2 when given arguments. Made for scripts, such
// as vesk-explore's --check.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "TurnTaking.h"

int main(int argc, char** /*argv*/) {
  if (argc > 1) {
    std::cerr << "vesk_turn_check: takes no arguments; reads testTread's "
                 "output on standard input\n";
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = input.find('\n'); end != std::string::npos;
       end = input.find('\n', start)) {
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::string fault = vesk::test::turnTakingFault(lines);
  if (fault.empty() && start != input.size()) {
    fault = "the last line has no newline";
  }
  if (!fault.empty()) {
    std::cerr << "vesk_turn_check: " << fault << "\n";
    return 1;
  }
  return 0;
}

// dv_plist_set FILE KEY TYPE VALUE [KEY TYPE VALUE ...]
//
// Sets values in the property-list file FILE (made when missing) and writes
// it whole, the way the main application writes its preference file. TYPE
// is bool (true/false), real (a decimal number) or string. For the demo.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/agent/plist_file.h"

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: %s FILE KEY bool|real|string VALUE [KEY TYPE VALUE ...]\n",
                 argv[0]);
    return 2;
  }
  agent_test::Values values;
  for (int i = 2; i < argc; i += 3) {
    const std::string key = argv[i], type = argv[i + 1], text = argv[i + 2];
    if (type == "bool" && (text == "true" || text == "false")) {
      values[key] = (text == "true");
    } else if (type == "real") {
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0') {
        std::fprintf(stderr, "%s: not a number: %s\n", argv[0], text.c_str());
        return 2;
      }
      values[key] = d;
    } else if (type == "string") {
      values[key] = text;
    } else {
      std::fprintf(stderr, "%s: bad type or value for %s: %s %s\n", argv[0], key.c_str(),
                   type.c_str(), text.c_str());
      return 2;
    }
  }
  std::string error;
  if (!agent_test::SetPlistValues(argv[1], values, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}

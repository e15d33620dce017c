// pelmo-invoke <command> [<json arguments>]: runs one page call through the dispatcher.
#include <cstdio>

int main() {
  std::fputs("pelmo-invoke: not built yet\n", stderr);
  return 2;
}

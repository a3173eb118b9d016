// The demonstration program: no arguments, no files, one console dialogue.

#include <condengine/CondEngine.h>

#include "demo/Console.h"
#include "demo/Dialogue.h"

int main() {
  condengine::InitCondEngine();
  demo::SetUpConsole();
  demo::RunDemonstration();
}

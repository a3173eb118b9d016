// The demonstration program: no arguments, no files, one console dialogue.

#include "demo/Console.h"
#include "demo/Dialogue.h"
#include "engine/CondEngine.h"

int main() {
  condengine::InitCondEngine();
  demo::SetUpConsole();
  demo::RunDemonstration();
}

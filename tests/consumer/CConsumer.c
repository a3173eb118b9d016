/* Uses the engine through its C interface, from C11. */
#include <condengine/c.h>
#include <stdio.h>
#include <string.h>

/* Compares at each position of the text, so a word may match inside a longer one. The word is
   bounded by its length rather than a terminating NUL. */
static int Contains(void* context, const char* word, size_t length) {
  const char* text = context;
  for (; *text != '\0'; ++text)
    if (strncmp(text, word, length) == 0) return 1;
  return 0;
}

int main(void) {
  condengine_engine_t* engine = condengine_create();
  const char* condition = "phone and (mary or sue)";
  /* The NULL test must come first, since it keeps a failed create from reaching prepare. */
  if (engine == NULL ||
      !condengine_prepare(engine, condition, strlen(condition), 0, NULL, NULL))
    return 1;
  int holds = condengine_evaluate(engine, Contains, "call mary by phone");
  printf("%s %s\n", holds ? "true" : "false",
         condengine_canonical_text(engine, NULL));
  condengine_destroy(engine);
  return holds ? 0 : 1;
}

// The demonstration's dialogue: an introduction, then passes in which the user
// types a sentence and a condition and is told whether the condition holds in
// the sentence, and which words every match of it must contain.

#ifndef CONDENGINE_DEMO_DIALOGUE_H_
#define CONDENGINE_DEMO_DIALOGUE_H_

#include <condengine/CondEngine.h>

namespace demo {

// Runs the whole dialogue and ends the program (exit code 0) when the user
// leaves. REQUIRES: InitCondEngine() and SetUpConsole() have run.
[[noreturn]] void RunDemonstration();

// The word test: whether `word` occurs anywhere in the lowercased copy of the
// sentence being evaluated (no word boundaries: "mary" is in "Maryland").
void SentenceContainsWord(const condengine::Text255& word, bool& found);

// The sentence the word test searches; set just before each evaluation.
void SetSentenceCopy(const condengine::Text255& sentence);

}  // namespace demo

#endif  // CONDENGINE_DEMO_DIALOGUE_H_

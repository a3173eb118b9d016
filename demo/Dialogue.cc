/*
 * Runs a question-and-answer loop on the console: an introduction, then passes that read a
 * sentence and a condition, prepare the condition with condengine and print the outcome. The
 * answers live in file-level variables that the steps share, and an empty Sentence is what ends
 * the loop. EvaluateCondition gets the word test as a function, so the sentence reaches that test
 * through SentenceCopy, which has to be set beforehand.
 */
#include "demo/Dialogue.h"

#include <string_view>

#include "demo/Console.h"
#include "demo/VisibleText.h"

namespace demo {
namespace {

using condengine::Text255;

constexpr std::uint8_t kEscapeKey = 27;

constexpr std::string_view kIntroduction[] = {
    "This is a simple demonstration of Wendrix Searcher",
    "It uses the identical unit provided with your programmers package",
    "",
    "You type in any sentence of your choice,",
    "then a text condition using",
    "and or not operators.   parentheses allowed",
    "THE PROGRAM TELLS WHETHER YOUR CONDITION WAS PRESENT IN THE SENTENCE",
    "",
    "(press any key to continue, esc to exit)",
};

constexpr std::string_view kSentencePrompt =
    "Please enter any sentence (ENTER=exit)  ";
constexpr std::string_view kSentenceExample =
    "example: I want to phone up Mary tonight";
constexpr std::string_view kConditionPrompt =
    "Please type in a AND   OR NOT condition.        ";
constexpr std::string_view kConditionExample =
    "example: phone and (mary or sue)";
// Ask writes prompt and example on one line, 40 + 40 characters here. A change to either text
// needs the prompt's trailing spaces adjusted, or the build stops.
static_assert(kSentencePrompt.size() + kSentenceExample.size() == 80);
static_assert(kConditionPrompt.size() + kConditionExample.size() == 80);

Text255 Sentence;
Text255 Condition;
Text255 SentenceCopy;
std::uint8_t KeyChar = 0;

void WriteLine(std::string_view text) {
  WriteText(text);
  EndLine();
}

// A key; a key that arrives as 0 is judged by its second code.
void ReadKeyChar() {
  KeyChar = ReadKey();
  // Up, for example, arrives as 0 and then 72. Without this second read the 72 would stay pending
  // and answer the next key wait by itself.
  if (KeyChar == 0) KeyChar = ReadKey();
}

void Introduce() {
  ClearScreen();
  for (std::string_view line : kIntroduction) WriteLine(line);
  ReadKeyChar();
  if (KeyChar == kEscapeKey) EndProgram(0);
}

void Ask(std::string_view prompt, std::string_view example, Text255& answer) {
  WriteText(prompt);
  WriteLine(example);
  EndLine();
  EndLine();
  WriteChar('>');
  ReadLine(answer);
}

// Relies on PrepareCondition having set ConditionStatus. The condition is evaluated only when it
// is neither an error nor impossible to fulfil.
void WriteVerdict() {
  using namespace condengine;
  if (ConditionStatus == StatusError) {
    WriteLine("YOUR REQUEST IS TOO COMPLICATED OR NOT LOGICAL");
  } else if (ConditionStatus == StatusNeverTrue) {
    WriteLine("YOUR REQUEST WILL NEVER BE TRUE");
  } else {
    SetSentenceCopy(Sentence);
    WriteLine(EvaluateCondition(SentenceContainsWord)
                  ? "THIS CONDITION IS TRUE IN YOUR SENTENCE"
                  : "THIS CONDITION WAS NOT FOUND IN YOUR SENTENCE");
  }
}

void WriteRequiredWords() {
  using namespace condengine;
  if (ConditionStatus == StatusError || ConditionStatus == StatusNeverTrue) {
    return;
  }
  // A first pass over the letters, so that the heading is not printed with no words below it.
  bool anyRequired = false;
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    anyRequired = anyRequired || RequiredWord[letter];
  }
  if (!anyRequired) return;
  EndLine();
  WriteLine("By the way, I knew that you were looking for:");
  for (char letter = 'b'; letter <= LastLetter; ++letter) {
    if (RequiredWord[letter]) WriteLine(VisibleText(WordTable[letter].view()));
  }
  WriteLine("I could have checked those word(s) in my database INDEX!");
}

void RunPass() {
  ClearScreen();
  WriteLine("DEMONSTRATION OF THE WENDRIX UNIT");
  WriteLine("PLEASE NOTE YOU don't get any fancy editing keys!");
  EndLine();
  Ask(kSentencePrompt, kSentenceExample, Sentence);
  if (Sentence.empty()) EndProgram(0);
  EndLine();
  Ask(kConditionPrompt, kConditionExample, Condition);
  // Normalized before the tests below, so they judge the normalized text: a condition that becomes
  // empty here also ends the program.
  condengine::NormalizeCondition(Condition);
  if (Condition.empty() || Condition == "exit") EndProgram(0);
  condengine::PrepareCondition(Condition);
  WriteVerdict();
  WriteRequiredWords();
  WriteChar('\a');
  EndLine();
  EndLine();
  WriteLine(
      "--------Please press any key to try it again, or Esc to END-------");
  ReadKeyChar();
  // Clearing the sentence stops the loop in RunDemonstration. After any other key it is still
  // non-empty, since an empty one has already ended the program.
  if (KeyChar == kEscapeKey) Sentence.Clear();
}

}  // namespace

void SetSentenceCopy(const Text255& sentence) { SentenceCopy = sentence; }

void SentenceContainsWord(const Text255& word, bool& found) {
  // Only the sentence is lowercased, so `word` must already be in lower case to match its letters.
  // An empty word is found in every sentence.
  Text255 lowered = condengine::LowerCaseText(SentenceCopy);
  found = lowered.view().find(word.view()) != std::string_view::npos;
}

void RunDemonstration() {
  Introduce();
  do {
    RunPass();
  } while (!Sentence.empty());
  EndProgram(0);
}

}  // namespace demo

// condsearch: the search core that every front end shares (condgrep on the
// command line, the search server over HTTP). It turns operands and
// conditions into the lines, or whole files, that satisfy them; it knows
// nothing of command lines, terminals or HTTP.
//
// Data flows one way:
//
//   Walk (Walker.h)        operands to files: name order, depth first,
//                          ignore files (Ignore.h), name globs (Globs.h),
//                          paths of any depth (Paths.h); several threads may
//                          share one walk
//   IndexFilter            (IndexFilter.h) the files the index shows cannot
//                          hold the conditions, left unread
//   FileReader             (FileReader.h) a file in parts of whole lines
//   WordMatcher            (Matcher.h) the conditions' words in the bytes, one
//                          pass, a word mask per line
//   Searcher               (Searcher.h) a file's lines to the selected ones
//   WholeFileSearcher      (WholeFile.h) a file selected by its words as a
//                          whole
//   Sink                   (Sink.h) what a front end makes of the results: a
//                          printer, a JSON stream, an HTTP response
//
// Conditions are prepared with kConditionSyntax (Syntax.h), so that one
// condition means the same in every front end. Errors are values
// (condsearch::Status, Status.h), returned and never thrown.
//
//   std::unique_ptr<condsearch::WordMatcher> matcher;
//   condsearch::WordMatcher::Create(engine, matchSettings, &matcher);
//   condsearch::Searcher searcher(*matcher, searchSettings);
//   if (searcher.Init().ok()) status = searcher.Search(target, sink);
//
// Thread safety: a WordMatcher and an IndexFilter are read-only once built
// and may be shared by any number of threads; a Searcher, a FileReader and a
// Sink belong to one thread at a time.

#ifndef CONDENGINE_SEARCH_SEARCH_H_
#define CONDENGINE_SEARCH_SEARCH_H_

#include <condsearch/FileReader.h>
#include <condsearch/Globs.h>
#include <condsearch/Ignore.h>
#include <condsearch/IndexFilter.h>
#include <condsearch/Lines.h>
#include <condsearch/Matcher.h>
#include <condsearch/Paths.h>
#include <condsearch/Searcher.h>
#include <condsearch/Sink.h>
#include <condsearch/Status.h>
#include <condsearch/Syntax.h>
#include <condsearch/Target.h>
#include <condsearch/Walker.h>
#include <condsearch/WholeFile.h>

#endif  // CONDENGINE_SEARCH_SEARCH_H_

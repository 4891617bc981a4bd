// Command-line parse errors of the tools, said the tools' way: the tool's
// prefix, the parser's message, the closest option for a misspelt one, and
// the exit code 2 (both tools use it for usage errors).
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qvtool {

constexpr int exit_usage = 2;

inline size_t edit_distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Every long option name of the app and its subcommands ("--kernel").
inline void option_names(const CLI::App *app, std::vector<std::string> *out) {
  for (const CLI::Option *o : app->get_options())
    for (const std::string &n : o->get_lnames())
      out->push_back("--" + n);
  for (const CLI::App *s : app->get_subcommands(std::function<bool(const CLI::App *)>()))
    option_names(s, out);
}

// The known option word abbreviates (the beginning of exactly one), else
// the closest one (at most a third of it changed), or "".
inline std::string closest_option(const CLI::App &app, const std::string &word) {
  std::string w = word.substr(0, word.find('='));
  if (w.rfind("-", 0) != 0)
    return "";
  if (w.rfind("--", 0) != 0)
    w = "-" + w;
  std::vector<std::string> names;
  option_names(&app, &names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> longer;
  for (const std::string &n : names)
    if (w.size() > 2 && n.size() > w.size() && n.compare(0, w.size(), w) == 0)
      longer.push_back(n);
  if (longer.size() == 1)
    return longer[0];
  std::string best;
  size_t best_d = w.size() / 3 + 1;
  for (const std::string &n : names) {
    size_t d = edit_distance(w, n);
    if (d < best_d && n != w) {
      best_d = d;
      best = n;
    }
  }
  return best;
}

// Prints the error and returns the exit code; --help and --version are no
// errors (their text on stdout, 0).
inline int report_parse_error(const CLI::App &app, const CLI::ParseError &e, const char *tool) {
  if (e.get_exit_code() == 0 || dynamic_cast<const CLI::CallForHelp *>(&e) ||
      dynamic_cast<const CLI::CallForAllHelp *>(&e) || dynamic_cast<const CLI::CallForVersion *>(&e)) {
    return const_cast<CLI::App &>(app).exit(e);
  }
  std::fprintf(stderr, "%s: error: %s\n", tool, e.what());
  if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
    // "The following argument was not expected: --kernal" (or "arguments were ...: a b").
    std::string m = e.what();
    size_t colon = m.rfind(": ");
    std::string rest = colon == std::string::npos ? "" : m.substr(colon + 2);
    size_t at = 0;
    while (at < rest.size()) {
      size_t sp = rest.find(' ', at);
      std::string word = rest.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
      std::string near = closest_option(app, word);
      if (!near.empty())
        std::fprintf(stderr, "%s: %s: did you mean %s?\n", tool, word.c_str(), near.c_str());
      if (sp == std::string::npos)
        break;
      at = sp + 1;
    }
  }
  std::fprintf(stderr, "%s: see %s --help\n", tool, tool);
  return exit_usage;
}

} // namespace qvtool

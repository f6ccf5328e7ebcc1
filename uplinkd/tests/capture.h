// Captures what a call writes to standard output.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

template <typename Fn>
std::string captureStdout(Fn fn) {
  // Each flush empties stdio's buffer before descriptor 1 changes hands, so earlier text stays out
  // of the capture and fn's text gets in.
  fflush(stdout);
  FILE *tmp = tmpfile();
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  rewind(tmp);
  for (int c; (c = fgetc(tmp)) != EOF;) text += static_cast<char>(c);
  fclose(tmp);
  return text;
}

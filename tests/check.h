/* check.h -- the failure-counting check of the C tests. */
#ifndef QUORVEL_TESTS_CHECK_H
#define QUORVEL_TESTS_CHECK_H

#include <stdio.h>

/* CHECK adds one here for a false condition and lets the test run on; being static, the count is
   separate in each source file that includes this header. */
static int failures = 0;
/* The do/while (0) keeps the expansion a single statement under an unbraced if. */
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

#endif /* QUORVEL_TESTS_CHECK_H */

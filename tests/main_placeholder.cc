// Keeps the test target non-empty; the suites live in tests/**/*.cpp.

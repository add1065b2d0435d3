/* A module for the loader tests. */
int qx_fixture_answer(void) { return 42; }

/* The library that missing_dependency_plugin needs. */
int reliability_dependency_value(void) { return 1; }

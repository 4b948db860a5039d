// A utility built without a tool: main has nothing to run.

# Tests of the platform's agent area.

# Tests of the platform's console area.

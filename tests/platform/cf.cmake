# Tests of the platform's cf area.

# Property-list values and the preference store (libplist).

# The settings-file loaders of the game host's session and diagnostics are in the table too.
target_link_libraries(${t} PRIVATE tessel_session)

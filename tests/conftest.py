"""pytest over tests/: the pytest modules here (test_protocol.py, test_serve_start.py,
test_serve_idle.py, test_fleet.py, test_control_x11.py, the schema tests) run under CTest with the
they need. The test_*.py files listed below are test programs that CTest runs with arguments of
their own (python3 FILE ARGS...); their work starts when they are loaded, so pytest must never
collect them (test_apt.py, for one, installs and purges packages)."""

collect_ignore = [
    "install/test_apt.py",
    "install/test_deb.py",
    "install/test_docs.py",
    "install/test_icons.py",
    "install/test_install.py",
    "install/test_lean_configure.py",
    "install/test_lintian.py",
    "install/test_metadata.py",
    "install/test_rc.py",
    "install/test_window_x11.py",
    "reliability/test_longrun.py",
    "reliability/test_missing_function.py",
    "runner/test_app_errors.py",
    "runner/test_app_option.py",
    "runner/test_cli.py",
    "runner/test_virtual_time.py",
    "x11/test_accessibility_x11.py",
    "x11/test_keyboard_cz_x11.py",
    "x11/test_keyboard_x11.py",
    "x11/test_links_x11.py",
    "x11/test_record_x11.py",
    "x11/test_scaling_x11.py",
]

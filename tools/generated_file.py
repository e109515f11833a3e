"""Writing a generated source file only when its text changed, so that the
build does not rebuild what depends on it for nothing."""


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)

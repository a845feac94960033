pragma Singleton
import QtQml

// The way any screen reaches the shell's snack bar: `Snack.show(text)` with a French source text.
// Nothing is shown while no shell is there. The host is untyped: the module's own types would
// make this singleton depend on itself.
QtObject {
    property var host: null

    function show(message: string) {
        if (host)
            host.show(message);
    }
}

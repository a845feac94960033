pragma Singleton
import QtQml
import KivoVpn.App

// The way any screen reaches the shell's snack bar: `Snack.show(text)` with a French source text.
// Nothing is shown while no shell is there.
QtObject {
    property SnackBarHost host: null

    function show(message: string) {
        if (host)
            host.show(message);
    }
}

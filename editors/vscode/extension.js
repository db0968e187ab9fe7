// The Tavrik debugger in VS Code: a launch runs emulator-run --dap (the adapter on its
// standard input and output); an attach connects to a running terminal's adapter, on its Unix
// socket (by default "dap" in the instance folder) or on its TCP port with the token read from
// its file. The adapter is the programs' own: this file only tells VS Code where it is.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const vscode = require('vscode');

// The default socket of the first instance: $XDG_RUNTIME_DIR/tavrik-terminal/dap.
function defaultSocket(env) {
    const runtime = env.XDG_RUNTIME_DIR || path.join(os.tmpdir(), `runtime-${os.userInfo().username}`);
    return path.join(runtime, 'tavrik-terminal', 'dap');
}

// What VS Code runs or connects to for one session's configuration.
function adapterFor(configuration, env) {
    if (configuration.request === 'attach') {
        if (configuration.port)
            return new vscode.DebugAdapterServer(configuration.port, '127.0.0.1');
        return new vscode.DebugAdapterNamedPipeServer(configuration.socket || defaultSocket(env));
    }
    return new vscode.DebugAdapterExecutable(configuration.emulatorRun || 'emulator-run', ['--dap'],
                                             { cwd: configuration.cwd });
}

// The attach request carries the TCP port's token, read from the file the terminal named.
function withToken(configuration) {
    if (configuration.request === 'attach' && configuration.port && configuration.tokenFile &&
        !configuration.token)
        configuration.token = fs.readFileSync(configuration.tokenFile, 'utf8').trim();
    return configuration;
}

function activate(context) {
    context.subscriptions.push(
        vscode.debug.registerDebugAdapterDescriptorFactory('tavrik', {
            createDebugAdapterDescriptor: session => adapterFor(session.configuration, process.env),
        }),
        vscode.debug.registerDebugConfigurationProvider('tavrik', {
            resolveDebugConfiguration: (folder, configuration) => {
                if (!configuration.type && !configuration.request) {
                    // F5 with no launch.json: play the scenario in the editor.
                    configuration.type = 'tavrik';
                    configuration.request = 'launch';
                    configuration.name = 'Play a scenario';
                    configuration.scenario = '${file}';
                }
                return withToken(configuration);
            },
        }));
}

function deactivate() {}

module.exports = { activate, deactivate, adapterFor, withToken, defaultSocket };

// The VS Code extension folder (editors/vscode) with a stand-in for VS Code's API: what it tells
// VS Code to run or connect to for each kind of configuration, the token it reads, and that the
// launch attributes it declares are those the adapter reads; then its launch's adapter, as VS
// Code would start it, under Microsoft's test client against the real emulator-run.
//
//     EMULATOR_RUN=path/to/emulator-run node --test vscode_extension.test.js
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');

const EXTENSION = path.resolve(__dirname, '../../editors/vscode');

// What the extension registers and makes, through the API's names.
const registered = {};
const vscode = {
    DebugAdapterExecutable: class { constructor(command, args, options) { Object.assign(this, { kind: 'executable', command, args, options }); } },
    DebugAdapterServer: class { constructor(port, host) { Object.assign(this, { kind: 'server', port, host }); } },
    DebugAdapterNamedPipeServer: class { constructor(path) { Object.assign(this, { kind: 'pipe', path }); } },
    debug: {
        registerDebugAdapterDescriptorFactory: (type, factory) => { registered.factory = { type, factory }; return {}; },
        registerDebugConfigurationProvider: (type, provider) => { registered.provider = { type, provider }; return {}; },
    },
};
const load = Module._load;
Module._load = function (request, ...rest) {
    return request === 'vscode' ? vscode : load.call(this, request, ...rest);
};
const extension = require(EXTENSION);
extension.activate({ subscriptions: [] });

function adapterFor(configuration) {
    return registered.factory.factory.createDebugAdapterDescriptor({ configuration });
}

test('it registers the debug type its package declares', () => {
    const pkg = JSON.parse(fs.readFileSync(path.join(EXTENSION, 'package.json'), 'utf8'));
    const type = pkg.contributes.debuggers[0].type;
    assert.equal(type, 'tavrik');
    assert.equal(registered.factory.type, type);
    assert.equal(registered.provider.type, type);
    assert.equal(pkg.main, './extension.js');
});

test('a launch runs emulator-run --dap', () => {
    const adapter = adapterFor({ type: 'tavrik', request: 'launch', scenario: 's.yaml', cwd: '/tmp' });
    assert.deepEqual([adapter.kind, adapter.command, adapter.args, adapter.options.cwd],
                     ['executable', 'emulator-run', ['--dap'], '/tmp']);
    assert.equal(adapterFor({ request: 'launch', emulatorRun: '/opt/x/emulator-run' }).command,
                 '/opt/x/emulator-run');
});

test('an attach connects to the default socket, a socket given, or a TCP port', () => {
    const runtime = process.env.XDG_RUNTIME_DIR;
    process.env.XDG_RUNTIME_DIR = '/run/user/4242';
    try {
        assert.deepEqual(adapterFor({ request: 'attach' }),
                         { kind: 'pipe', path: '/run/user/4242/tavrik-terminal/dap' });
    } finally {
        if (runtime === undefined) delete process.env.XDG_RUNTIME_DIR;
        else process.env.XDG_RUNTIME_DIR = runtime;
    }
    assert.deepEqual(adapterFor({ request: 'attach', socket: '/tmp/t/dap' }),
                     { kind: 'pipe', path: '/tmp/t/dap' });
    assert.deepEqual(adapterFor({ request: 'attach', port: 4711 }),
                     { kind: 'server', port: 4711, host: '127.0.0.1' });
});

test('an attach by TCP carries the token read from its file', t => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrik-vscode-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'dap-token'), 'abc123\n');
    const resolved = registered.provider.provider.resolveDebugConfiguration(
        undefined, { type: 'tavrik', request: 'attach', port: 4711, tokenFile: path.join(dir, 'dap-token') });
    assert.equal(resolved.token, 'abc123');
    // F5 without a launch.json plays the scenario in the editor.
    const fallback = registered.provider.provider.resolveDebugConfiguration(undefined, {});
    assert.deepEqual([fallback.type, fallback.request, fallback.scenario], ['tavrik', 'launch', '${file}']);
});

test('the launch attributes it declares are the ones the adapter reads', () => {
    const pkg = JSON.parse(fs.readFileSync(path.join(EXTENSION, 'package.json'), 'utf8'));
    const declared = Object.keys(pkg.contributes.debuggers[0].configurationAttributes.launch.properties);
    const adapter = fs.readFileSync(path.resolve(__dirname, '../../runner/dapmode.cpp'), 'utf8') +
                    fs.readFileSync(path.resolve(__dirname, '../../debugger/dapsession.cpp'), 'utf8');
    for (const name of declared.filter(n => n !== 'emulatorRun'))
        assert.ok(adapter.includes(`QStringLiteral("${name}")`), `the adapter does not read ${name}`);
});

test('its launch, as VS Code starts it, hits a breakpoint in the real adapter', async t => {
    let DebugClient;
    try {
        ({ DebugClient } = require('@vscode/debugadapter-testsupport'));
    } catch (error) {
        throw new Error('no @vscode/debugadapter-testsupport: scripts/install-deps.sh --test installs it');
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrik-vscode-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'app.lua'), 'function on_key(code)\n  local doubled = code * 2\nend\n');
    fs.writeFileSync(path.join(dir, 'scenario.yaml'), 'app: app.lua\nsteps:\n- type: a\n');
    const adapter = adapterFor({ type: 'tavrik', request: 'launch',
                                 emulatorRun: process.env.EMULATOR_RUN || 'emulator-run' });
    const dc = new DebugClient(adapter.command, adapter.args[0], 'tavrik');
    dc.defaultTimeout = 20000;
    await dc.start();
    t.after(() => dc.stop());
    await dc.hitBreakpoint({ scenario: path.join(dir, 'scenario.yaml') },
                           { path: path.join(dir, 'app.lua'), line: 2 });
});

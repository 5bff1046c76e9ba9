'use strict';
// Status documents as the agent writes them (keys in the agent's order), for
// the three states the page starts from: not paired, a code waiting, paired.

function remote(over) {
  return {
    hostReady: false,
    peerHost: false,
    peerNative: false,
    appSet: '',
    appLive: null,
    viewer: false,
    moonlight: false,
    canInstall: false,
    streaming: false,
    busy: false,
    msg: '',
    clip: true,
    quality: '',
    fps: 0,
    pcScreen: false,
    canWake: false,
    nativeHost: true,
    adminInput: false,
    ...over,
  };
}

function base(over) {
  return {
    version: '1.4.89',
    device: {name: 'DESKTOP-KV', os: 'windows', user: 'ana', addrs: ['192.168.1.30']},
    setup: {shares: null, msg: '', hint: ''},
    tailscale: {installed: false, running: false, state: '', ip: ''},
    paired: false,
    peerName: '',
    peerOS: '',
    loginUser: '',
    hasPassword: false,
    needPassword: false,
    mode: 'offline',
    addr: '',
    probeErr: '',
    oneWay: false,
    autoCred: false,
    remote: remote(),
    autoMount: true,
    mounts: null,
    pairCode: '',
    pairSecs: 0,
    autostart: true,
    pauseWhileGaming: true,
    gameModeActive: false,
    macInstall: '',
    seen: null,
    build: 1734300000000000000,
    ...over,
  };
}

const unpaired = (over) => base({seen: ['Ana’s MacBook Air'], ...over});

const pairing = (over) => base({pairCode: 'K7QF-2M9D', pairSecs: 299, ...over});

function paired(over) {
  return base({
    setup: {shares: [{name: 'WIN-C', path: 'C:\\', label: 'Windows (C:)'}], msg: '', hint: ''},
    paired: true,
    peerName: 'Ana’s MacBook Air',
    peerOS: 'darwin',
    loginUser: 'ana',
    hasPassword: true,
    mode: 'lan',
    addr: '192.168.1.20:47800',
    remote: remote({peerHost: true, peerNative: true, canWake: true, adminInput: true, hostUp: true}),
    mounts: [
      {share: 'Macintosh HD', label: 'Macintosh HD', target: 'M:', mounted: true},
      {share: 'Projects', label: 'Projects', target: '', mounted: false, err: 'The network path was not found'},
    ],
    ...over,
  });
}

// A resource sample of the Mac as the agent hands it on.
function sample(over) {
  return {
    cpu: 23.4,
    memory: 61,
    disk: 48,
    network: 1250000,
    audio: {volume: 40, muted: false},
    processes: [
      {pid: 101, name: 'Safari', birth: 1000, cpu: 12.5, memory: 900000000, disk: 0, gpu: 3, canClose: true},
      {pid: 102, name: 'Safari', birth: 1001, cpu: 2.5, memory: 300000000, disk: 1000, gpu: 0, canClose: true},
      {pid: 230, name: 'Illustrator', birth: 1002, cpu: 4, memory: 1200000000, disk: 0, gpu: 8, canClose: true},
      {pid: 7, name: 'kernel_task', birth: 5, cpu: 3, memory: 50000000, disk: 0, gpu: 0, canClose: false},
    ],
    memUsed: 19541180416,
    memTotal: 31997018112,
    memAvail: 12455837696,
    swapUsed: 0,
    swapTotal: 0,
    diskIO: 524288,
    cores: 10,
    logical: 10,
    cpuName: 'Apple M2 Pro',
    cpuMHz: 3490,
    cpuCores: [40, 22, 18, 30, 12, 8, 5, 4, 3, 2],
    procCount: 512,
    threads: 2412,
    uptime: 190000,
    netUp: 25000,
    netDown: 1225000,
    disks: [{name: 'Macintosh HD', read: 200000, write: 324288, used: 48, total: 994662584320, free: 517224542208}],
    battery: {percent: 82, charging: true},
    os: 'macOS 15.2',
    host: 'anas-mbp',
    ...over,
  };
}

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// A fake Mac (startFakeMac's options) with something in every view: its
// resources, Dock apps, open windows and one share the PC cannot connect.
function mac(over) {
  return {
    name: 'Studio',
    resources: sample(),
    shares: [{name: 'Work', label: 'Work'}],
    macApps: {
      dock: [{path: '/Applications/Safari.app', name: 'Safari', running: true, icon: PNG}, {path: '/System/Applications/System Settings.app', name: 'System Settings', running: false, icon: ''}],
      all: [{path: '/Applications/Safari.app', name: 'Safari', running: true, icon: PNG}, {path: '/Applications/Numbers.app', name: 'Numbers', running: false, icon: PNG}],
    },
    macWindows: {windows: [{id: 7, title: 'Budget', app: 'Numbers', icon: PNG}, {id: 9, title: 'Inbox', app: 'Mail', icon: ''}], titlesAvailable: true},
    ...over,
  };
}

// The Mac's Task Manager lists on a started fake Mac: startup entries that
// turn on and off as asked, and services.
function macLists(m) {
  const startup = [
    {name: 'OneDrive', command: '/Applications/OneDrive.app/Contents/MacOS/OneDrive --background', source: 'user', enabled: true, exe: 'OneDrive', canEdit: true},
    {name: 'Spotify', command: '/Applications/Spotify.app/Contents/MacOS/Spotify', source: 'folder-all', enabled: false, exe: 'Spotify', canEdit: true},
    {name: 'com.apple.SecurityAgentHelperService', command: '/usr/libexec/SecurityAgentHelper', source: 'machine', enabled: true, exe: '', canEdit: false},
  ];
  m.onMsg.taskStartup = () => startup;
  m.onMsg.taskStartupSet = (v) => {
    const e = startup.find((x) => x.name === v.name && x.source === v.source);
    if (e) e.enabled = v.on === '1';
    return {ok: true};
  };
  m.onMsg.taskServices = () => [
    {name: 'Spooler', display: 'Print Spooler', state: 'running', pid: 120},
    {name: 'wuauserv', display: 'Windows Update', state: 'stopped', pid: 0},
  ];
  return startup;
}

module.exports = {remote, base, unpaired, pairing, paired, sample, mac, macLists, PNG};

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Korvane</name>
    <message>
        <source>bt_start</source>
        <extracomment>Status (tray tooltip, first menu row, log): the Bluetooth service is being published.</extracomment>
        <translation>Starting the Bluetooth service…</translation>
    </message>
    <message>
        <source>ready</source>
        <extracomment>Status: the service is published and the loopback device exists; waiting for the phone to connect.</extracomment>
        <translation>Ready, waiting for the phone</translation>
    </message>
    <message>
        <source>text_only</source>
        <extracomment>Status: as ready, but the loopback device "BlackHole 2ch" is missing, so only text and Fn requests work.</extracomment>
        <translation>Ready for text and Fn only (“BlackHole 2ch” not found)</translation>
    </message>
    <message>
        <source>bt_error</source>
        <extracomment>Status: publishing the Bluetooth service failed.</extracomment>
        <translation>The Bluetooth service could not start</translation>
    </message>
    <message>
        <source>timeout</source>
        <extracomment>Status: the phone sent nothing for a while; the connection was closed.</extracomment>
        <translation>Connection timed out</translation>
    </message>
    <message>
        <source>idle</source>
        <extracomment>Status: the phone closed its microphone connection.</extracomment>
        <translation>The phone stopped streaming</translation>
    </message>
    <message>
        <source>open_error</source>
        <extracomment>Status: the audio output into the loopback device could not be opened.</extracomment>
        <translation>Could not open the loopback audio output</translation>
    </message>
    <message>
        <source>interrupted</source>
        <extracomment>Status: the phone sent malformed audio data; the connection was closed.</extracomment>
        <translation>Audio stream interrupted</translation>
    </message>
    <message>
        <source>listening</source>
        <extracomment>Status: the phone's microphone is being played into the loopback device.</extracomment>
        <translation>Receiving the phone’s microphone</translation>
    </message>
    <message>
        <source>bt_lost</source>
        <extracomment>Status: writing to the phone failed; the connection was closed.</extracomment>
        <translation>Bluetooth connection lost</translation>
    </message>
    <message>
        <source>output_error</source>
        <extracomment>Status: the audio output failed; the connection was closed.</extracomment>
        <translation>Audio output failed</translation>
    </message>
    <message>
        <source>starting</source>
        <extracomment>Menu: first row before any status is known.</extracomment>
        <translation>Starting…</translation>
    </message>
    <message>
        <source>input</source>
        <extracomment>Menu: informational row saying what the application is.</extracomment>
        <translation>Phone microphone and keyboard</translation>
    </message>
    <message>
        <source>driver</source>
        <extracomment>Menu: opens the web page on setting up the loopback device. Shown only while it is missing.</extracomment>
        <translation>Set Up Loopback Device…</translation>
    </message>
    <message>
        <source>open_sound</source>
        <extracomment>Menu: opens the desktop's sound settings.</extracomment>
        <translation>Sound Settings…</translation>
    </message>
    <message>
        <source>language</source>
        <extracomment>Menu: the interface language submenu.</extracomment>
        <translation>Language</translation>
    </message>
    <message>
        <source>system</source>
        <extracomment>Menu: language submenu entry that follows the system language.</extracomment>
        <translation>System</translation>
    </message>
    <message>
        <source>restart</source>
        <extracomment>Menu: publishes the Bluetooth service again.</extracomment>
        <translation>Re-register Bluetooth Service</translation>
    </message>
    <message>
        <source>quit</source>
        <extracomment>Menu: quits the application.</extracomment>
        <translation>Quit Korvane</translation>
    </message>
    <message>
        <source>detected</source>
        <extracomment>Prompt headline while the phone streams.</extracomment>
        <translation>Phone microphone detected</translation>
    </message>
    <message>
        <source>mic_off</source>
        <extracomment>Prompt headline after the phone's stream ended.</extracomment>
        <translation>Phone microphone off</translation>
    </message>
    <message>
        <source>switch_to</source>
        <extracomment>Prompt body: proposes "BlackHole 2ch" (carrying the phone's microphone) as the default input.</extracomment>
        <translation>Make “BlackHole 2ch”, the phone’s microphone, the default input?</translation>
    </message>
    <message>
        <source>restore</source>
        <extracomment>Prompt body: %1 is the display name of the input device to switch back to.</extracomment>
        <translation>The phone’s microphone stream ended. Switch the input back to %1?</translation>
    </message>
    <message>
        <source>missing</source>
        <extracomment>Prompt body: no previous or built-in input exists; the user should pick one in the sound settings.</extracomment>
        <translation>No previous or built-in input was found. Choose an input in Sound Settings.</translation>
    </message>
    <message>
        <source>later</source>
        <extracomment>Prompt button: closes the prompt.</extracomment>
        <translation>Later</translation>
    </message>
    <message>
        <source>switch</source>
        <extracomment>Prompt button: switches the default input.</extracomment>
        <translation>Switch</translation>
    </message>
    <message>
        <source>sound</source>
        <extracomment>Prompt button: opens the sound settings.</extracomment>
        <translation>Sound Settings</translation>
    </message>
    <message>
        <source>no_tray</source>
        <extracomment>Notification summary: no system tray exists, so the status icon cannot be shown.</extracomment>
        <translation>Korvane has no icon in the panel</translation>
    </message>
    <message>
        <source>no_tray_gnome</source>
        <extracomment>Notification body on GNOME: how to get tray icons (the AppIndicator extension).</extracomment>
        <translation>GNOME shows the icons of running applications only with the AppIndicator extension. Install gnome-shell-extension-appindicator, turn it on in Extensions, then log out and back in.</translation>
    </message>
    <message>
        <source>no_tray_other</source>
        <extracomment>Notification body on other desktops: how to get tray icons; short enough for a banner (two lines).</extracomment>
        <translation>Add a system tray (status notifier) to the panel to reach Korvane’s menu.</translation>
    </message>
    <message>
        <source>fn_access_title</source>
        <extracomment>Notification title: Korvane may not open /dev/uinput, so it cannot press the Fn key.</extracomment>
        <translation>Korvane needs permission to press the Fn key</translation>
    </message>
    <message>
        <source>fn_access_body</source>
        <extracomment>Notification body: how to give Korvane access to /dev/uinput.</extracomment>
        <translation>Korvane cannot open /dev/uinput to press the Fn key. Load the uinput module (sudo modprobe uinput) and make sure the udev rule 70-korvane-uinput.rules is in /usr/lib/udev/rules.d or /etc/udev/rules.d, then log in again and reconnect the phone. Or add your user to the “input” group.</translation>
    </message>
    <message>
        <source>page_title</source>
        <extracomment>Set-up page: the browser's title.</extracomment>
        <translation>Korvane: setting up the “BlackHole 2ch” loopback device</translation>
    </message>
    <message>
        <source>page_heading</source>
        <extracomment>Set-up page: the heading.</extracomment>
        <translation>Setting up the “BlackHole 2ch” loopback device</translation>
    </message>
    <message>
        <source>page_intro</source>
        <extracomment>Set-up page: what the loopback device is. HTML.</extracomment>
        <translation>Korvane plays your phone’s microphone into a loopback device. Every program that records from the audio input named &lt;strong&gt;BlackHole 2ch&lt;/strong&gt; (a video call, a recorder, a browser) then hears the phone. On Linux this device is made from two modules of the sound server: a &lt;em&gt;null sink&lt;/em&gt; that Korvane plays into, and a &lt;em&gt;remap source&lt;/em&gt; on that sink’s monitor, which is the input you choose in other programs. This works the same on PulseAudio and on PipeWire (through its PulseAudio server, &lt;code&gt;pipewire-pulse&lt;/code&gt;).</translation>
    </message>
    <message>
        <source>page_text_only</source>
        <extracomment>Set-up page: what works without the device.</extracomment>
        <translation>Until the device exists, Korvane still takes text and key presses from the phone; its menu says that “BlackHole 2ch” was not found.</translation>
    </message>
    <message>
        <source>page_package_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>Installed from the package</translation>
    </message>
    <message>
        <source>page_package</source>
        <extracomment>Set-up page: the package creates the device; korvane-loopback creates it at once.</extracomment>
        <translation>The Korvane package creates the device for every user at each start of the sound server, on PipeWire and on PulseAudio. If it is missing right after the installation, log out and in again, or create it at once for this session with the helper that comes with Korvane:</translation>
    </message>
    <message>
        <source>page_helper</source>
        <extracomment>Set-up page: where the helper's options are. HTML.</extracomment>
        <translation>&lt;code&gt;korvane-loopback --help&lt;/code&gt; lists its options.</translation>
    </message>
    <message>
        <source>page_manual_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>By hand, for the current session</translation>
    </message>
    <message>
        <source>page_manual</source>
        <extracomment>Set-up page: introduces two pactl commands.</extracomment>
        <translation>Run these two commands in a terminal, as your own user (not as root):</translation>
    </message>
    <message>
        <source>page_quotes</source>
        <extracomment>Set-up page: why the quotes and norewinds=1 matter. HTML.</extracomment>
        <translation>&lt;code&gt;pactl&lt;/code&gt; itself must receive the double quotes around each property list, so keep the outer quotes and the escaped inner ones exactly as shown; without them the module fails to load. &lt;code&gt;norewinds=1&lt;/code&gt; matters too: without it the first moments of every stream can be lost.</translation>
    </message>
    <message>
        <source>page_check</source>
        <extracomment>Set-up page: introduces the commands that check for the input.</extracomment>
        <translation>Check that the input is there:</translation>
    </message>
    <message>
        <source>page_restart</source>
        <extracomment>Set-up page: Korvane notices the device after a restart of its service.</extracomment>
        <translation>Then choose “Re-register Bluetooth Service” in Korvane’s menu (or restart Korvane): it shows that it is ready.</translation>
    </message>
    <message>
        <source>page_remove</source>
        <extracomment>Set-up page: introduces the commands that remove the device.</extracomment>
        <translation>To remove the device, unload the two modules by their numbers, the remap source first:</translation>
    </message>
    <message>
        <source>page_pulse_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>Permanently, on PulseAudio</translation>
    </message>
    <message>
        <source>page_pulse</source>
        <extracomment>Set-up page: a user's own default.pa, needed only without the package. HTML.</extracomment>
        <translation>Only needed without the package (a source install): create &lt;code&gt;~/.config/pulse/default.pa&lt;/code&gt; with the following lines (the first one keeps the system’s own configuration):</translation>
    </message>
    <message>
        <source>page_pulse_restart</source>
        <extracomment>Set-up page: restarting PulseAudio. HTML.</extracomment>
        <translation>Each &lt;code&gt;load-module&lt;/code&gt; stays on one line. Then restart PulseAudio (it starts again by itself) or log out and in:</translation>
    </message>
    <message>
        <source>page_pipewire_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>Permanently, on PipeWire</translation>
    </message>
    <message>
        <source>page_pipewire_which</source>
        <extracomment>Set-up page: how to tell PipeWire from PulseAudio. HTML.</extracomment>
        <translation>Find out which server you have: &lt;code&gt;pactl info | grep "Server Name"&lt;/code&gt; says “PulseAudio (on PipeWire …)” on PipeWire.</translation>
    </message>
    <message>
        <source>page_pipewire</source>
        <extracomment>Set-up page: a user's own pipewire-pulse drop-in, needed only without the package. HTML.</extracomment>
        <translation>Only needed without the package (a source install): let &lt;code&gt;pipewire-pulse&lt;/code&gt; load the two modules whenever it starts. Create &lt;code&gt;~/.config/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf&lt;/code&gt;:</translation>
    </message>
    <message>
        <source>page_pipewire_restart</source>
        <extracomment>Set-up page: introduces the command that restarts pipewire-pulse.</extracomment>
        <translation>and restart it:</translation>
    </message>
    <message>
        <source>page_use_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>Using it</translation>
    </message>
    <message>
        <source>page_use_prompt</source>
        <extracomment>Set-up page: the prompts that switch the default input.</extracomment>
        <translation>Connect the phone in microphone mode. When its sound first arrives, Korvane offers to make “BlackHole 2ch” the default input; when the phone disconnects it offers to switch back.</translation>
    </message>
    <message>
        <source>page_use_settings</source>
        <extracomment>Set-up page: choosing the input by hand.</extracomment>
        <translation>You can also choose the input by hand in the sound settings (“Sound Settings…” in Korvane’s menu) or in the program that records.</translation>
    </message>
    <message>
        <source>page_use_monitor</source>
        <extracomment>Set-up page: the devices not to choose.</extracomment>
        <translation>Do not choose “BlackHole 2ch Output” as your speakers, nor its monitor as an input: they only carry the phone’s sound to “BlackHole 2ch”.</translation>
    </message>
    <message>
        <source>no_tray_gnome_extension</source>
        <extracomment>Notification body on GNOME: how to get tray icons (the AppIndicator extension); short enough for a banner (two lines).</extracomment>
        <translation>Turn on the AppIndicator extension (package gnome-shell-extension-appindicator) to see Korvane’s icon.</translation>
    </message>
    <message>
        <source>no_tray_open_page</source>
        <extracomment>Notification button on GNOME: opens the web page of the AppIndicator extension.</extracomment>
        <translation>Open Extension Page</translation>
    </message>
</context>
</TS>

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
        <translation>Receiving the phone's microphone</translation>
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
        <translation>Restart Bluetooth Service</translation>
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
        <translation>Make “BlackHole 2ch”, the phone's microphone, the default input?</translation>
    </message>
    <message>
        <source>restore</source>
        <extracomment>Prompt body: %1 is the display name of the input device to switch back to.</extracomment>
        <translation>The phone's microphone stream ended. Switch the input back to %1?</translation>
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
        <extracomment>Notification body on other desktops: how to get tray icons.</extracomment>
        <translation>This desktop shows no tray icons, so Korvane's menu cannot be reached. Add a system tray (status notifier) to the panel.</translation>
    </message>
</context>
</TS>

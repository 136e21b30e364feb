<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP">
<context>
    <name>Korvane</name>
    <message>
        <source>bt_start</source>
        <extracomment>Status (tray tooltip, first menu row, log): the Bluetooth service is being published.</extracomment>
        <translation>Bluetooth サービスを起動しています…</translation>
    </message>
    <message>
        <source>ready</source>
        <extracomment>Status: the service is published and the loopback device exists; waiting for the phone to connect.</extracomment>
        <translation>スマートフォンからの接続を待機しています</translation>
    </message>
    <message>
        <source>text_only</source>
        <extracomment>Status: as ready, but the loopback device "BlackHole 2ch" is missing, so only text and Fn requests work.</extracomment>
        <translation>テキストと Fn キーのみ使用できます（「BlackHole 2ch」が見つかりません）</translation>
    </message>
    <message>
        <source>bt_error</source>
        <extracomment>Status: publishing the Bluetooth service failed.</extracomment>
        <translation>Bluetooth サービスを起動できませんでした</translation>
    </message>
    <message>
        <source>timeout</source>
        <extracomment>Status: the phone sent nothing for a while; the connection was closed.</extracomment>
        <translation>接続がタイムアウトしました</translation>
    </message>
    <message>
        <source>idle</source>
        <extracomment>Status: the phone closed its microphone connection.</extracomment>
        <translation>スマートフォンからの音声が停止しました</translation>
    </message>
    <message>
        <source>open_error</source>
        <extracomment>Status: the audio output into the loopback device could not be opened.</extracomment>
        <translation>ループバック音声出力を開けませんでした</translation>
    </message>
    <message>
        <source>interrupted</source>
        <extracomment>Status: the phone sent malformed audio data; the connection was closed.</extracomment>
        <translation>音声ストリームが中断されました</translation>
    </message>
    <message>
        <source>listening</source>
        <extracomment>Status: the phone's microphone is being played into the loopback device.</extracomment>
        <translation>スマートフォンのマイク音声を受信中</translation>
    </message>
    <message>
        <source>bt_lost</source>
        <extracomment>Status: writing to the phone failed; the connection was closed.</extracomment>
        <translation>Bluetooth 接続が切断されました</translation>
    </message>
    <message>
        <source>output_error</source>
        <extracomment>Status: the audio output failed; the connection was closed.</extracomment>
        <translation>音声出力に失敗しました</translation>
    </message>
    <message>
        <source>starting</source>
        <extracomment>Menu: first row before any status is known.</extracomment>
        <translation>起動中…</translation>
    </message>
    <message>
        <source>input</source>
        <extracomment>Menu: informational row saying what the application is.</extracomment>
        <translation>スマートフォンのマイクとキーボード</translation>
    </message>
    <message>
        <source>driver</source>
        <extracomment>Menu: opens the web page on setting up the loopback device. Shown only while it is missing.</extracomment>
        <translation>ループバックデバイスを設定…</translation>
    </message>
    <message>
        <source>open_sound</source>
        <extracomment>Menu: opens the desktop's sound settings.</extracomment>
        <translation>サウンド設定…</translation>
    </message>
    <message>
        <source>language</source>
        <extracomment>Menu: the interface language submenu.</extracomment>
        <translation>言語</translation>
    </message>
    <message>
        <source>system</source>
        <extracomment>Menu: language submenu entry that follows the system language.</extracomment>
        <translation>システムに合わせる</translation>
    </message>
    <message>
        <source>restart</source>
        <extracomment>Menu: publishes the Bluetooth service again.</extracomment>
        <translation>Bluetooth サービスを再起動</translation>
    </message>
    <message>
        <source>quit</source>
        <extracomment>Menu: quits the application.</extracomment>
        <translation>Korvane を終了</translation>
    </message>
    <message>
        <source>detected</source>
        <extracomment>Prompt headline while the phone streams.</extracomment>
        <translation>スマートフォンのマイクを検出しました</translation>
    </message>
    <message>
        <source>mic_off</source>
        <extracomment>Prompt headline after the phone's stream ended.</extracomment>
        <translation>スマートフォンのマイクがオフになりました</translation>
    </message>
    <message>
        <source>switch_to</source>
        <extracomment>Prompt body: proposes "BlackHole 2ch" (carrying the phone's microphone) as the default input.</extracomment>
        <translation>「BlackHole 2ch」（スマートフォンのマイク）を既定の入力デバイスにしますか？</translation>
    </message>
    <message>
        <source>restore</source>
        <extracomment>Prompt body: %1 is the display name of the input device to switch back to.</extracomment>
        <translation>マイク音声の受信が終了しました。入力デバイスを「%1」に戻しますか？</translation>
    </message>
    <message>
        <source>missing</source>
        <extracomment>Prompt body: no previous or built-in input exists; the user should pick one in the sound settings.</extracomment>
        <translation>以前の入力デバイスも内蔵の入力デバイスも見つかりませんでした。サウンド設定で入力を選択してください。</translation>
    </message>
    <message>
        <source>later</source>
        <extracomment>Prompt button: closes the prompt.</extracomment>
        <translation>後で</translation>
    </message>
    <message>
        <source>switch</source>
        <extracomment>Prompt button: switches the default input.</extracomment>
        <translation>切り替える</translation>
    </message>
    <message>
        <source>sound</source>
        <extracomment>Prompt button: opens the sound settings.</extracomment>
        <translation>サウンド設定</translation>
    </message>
    <message>
        <source>no_tray</source>
        <extracomment>Notification summary: no system tray exists, so the status icon cannot be shown.</extracomment>
        <translation>Korvane のアイコンをパネルに表示できません</translation>
    </message>
    <message>
        <source>no_tray_gnome</source>
        <extracomment>Notification body on GNOME: how to get tray icons (the AppIndicator extension).</extracomment>
        <translation>GNOME で実行中のアプリのアイコンを表示するには AppIndicator 拡張機能が必要です。gnome-shell-extension-appindicator をインストールし、「拡張機能」で有効にしてから、ログインし直してください。</translation>
    </message>
    <message>
        <source>no_tray_other</source>
        <extracomment>Notification body on other desktops: how to get tray icons.</extracomment>
        <translation>このデスクトップにはトレイアイコンを表示する場所がないため、Korvane のメニューを開けません。パネルにシステムトレイ（ステータス通知）を追加してください。</translation>
    </message>
</context>
</TS>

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
        <translation>Bluetooth サービスを再登録</translation>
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
        <extracomment>Notification body on other desktops: how to get tray icons; short enough for a banner (two lines).</extracomment>
        <translation>Korvane のメニューを開くには、パネルにシステムトレイ（ステータス通知）を追加してください。</translation>
    </message>
    <message>
        <source>fn_access_title</source>
        <extracomment>Notification title: Korvane may not open /dev/uinput, so it cannot press the Fn key.</extracomment>
        <translation>Korvane が Fn キーを押すには許可が必要です</translation>
    </message>
    <message>
        <source>fn_access_body</source>
        <extracomment>Notification body: how to give Korvane access to /dev/uinput.</extracomment>
        <translation>Korvane は Fn キーを押すための /dev/uinput を開けません。uinput モジュールを読み込み（sudo modprobe uinput）、udev ルール 70-korvane-uinput.rules が /usr/lib/udev/rules.d または /etc/udev/rules.d にあることを確認してから、ログインし直してスマートフォンを再接続してください。または、ユーザーを「input」グループに追加してください。</translation>
    </message>
    <message>
        <source>page_title</source>
        <extracomment>Set-up page: the browser's title.</extracomment>
        <translation>Korvane：ループバックデバイス「BlackHole 2ch」の設定</translation>
    </message>
    <message>
        <source>page_heading</source>
        <extracomment>Set-up page: the heading.</extracomment>
        <translation>ループバックデバイス「BlackHole 2ch」の設定</translation>
    </message>
    <message>
        <source>page_intro</source>
        <extracomment>Set-up page: what the loopback device is. HTML.</extracomment>
        <translation>Korvane は、スマートフォンのマイク音声をループバックデバイスに流します。&lt;strong&gt;BlackHole 2ch&lt;/strong&gt; という名前の音声入力から録音するプログラム（ビデオ通話、録音アプリ、ブラウザーなど）は、スマートフォンの音声を録音・利用できます。Linux では、このデバイスはサウンドサーバーの 2 つのモジュールでできています。Korvane が音声を流す &lt;em&gt;null sink&lt;/em&gt; と、その sink のモニター上の &lt;em&gt;remap source&lt;/em&gt; で、後者が、ほかのプログラムで入力として選ぶデバイスです。PulseAudio でも PipeWire（その PulseAudio サーバー &lt;code&gt;pipewire-pulse&lt;/code&gt; 経由）でも同じように動作します。</translation>
    </message>
    <message>
        <source>page_text_only</source>
        <extracomment>Set-up page: what works without the device.</extracomment>
        <translation>デバイスができるまでも、Korvane はスマートフォンからのテキストとキー入力を受け付けます。メニューには「BlackHole 2ch」が見つからないと表示されます。</translation>
    </message>
    <message>
        <source>page_package_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>パッケージからインストールした場合</translation>
    </message>
    <message>
        <source>page_package</source>
        <extracomment>Set-up page: the package creates the device; korvane-loopback creates it at once.</extracomment>
        <translation>Korvane のパッケージは、PipeWire でも PulseAudio でも、サウンドサーバーが起動するたびにすべてのユーザーのためにこのデバイスを作成します。インストール直後にデバイスが見つからない場合は、いったんログアウトしてログインし直すか、Korvane に付属するヘルパーで現在のセッションにすぐ作成してください：</translation>
    </message>
    <message>
        <source>page_helper</source>
        <extracomment>Set-up page: where the helper's options are. HTML.</extracomment>
        <translation>オプションの一覧は &lt;code&gt;korvane-loopback --help&lt;/code&gt; で表示できます。</translation>
    </message>
    <message>
        <source>page_manual_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>手動で作成する（現在のセッションのみ）</translation>
    </message>
    <message>
        <source>page_manual</source>
        <extracomment>Set-up page: introduces two pactl commands.</extracomment>
        <translation>ターミナルで、root ではなく自分のユーザーとして次の 2 つのコマンドを実行します：</translation>
    </message>
    <message>
        <source>page_quotes</source>
        <extracomment>Set-up page: why the quotes and norewinds=1 matter. HTML.</extracomment>
        <translation>&lt;code&gt;pactl&lt;/code&gt; には、各プロパティリストを囲む二重引用符がそのまま渡される必要があります。外側の引用符とエスケープされた内側の引用符は、表示どおりに入力してください。引用符がないとモジュールの読み込みに失敗します。&lt;code&gt;norewinds=1&lt;/code&gt; も重要です。これがないと、各ストリームの最初の部分が失われることがあります。</translation>
    </message>
    <message>
        <source>page_check</source>
        <extracomment>Set-up page: introduces the commands that check for the input.</extracomment>
        <translation>入力ができたことを確認します：</translation>
    </message>
    <message>
        <source>page_restart</source>
        <extracomment>Set-up page: Korvane notices the device after a restart of its service.</extracomment>
        <translation>そのあと Korvane のメニューで「Bluetooth サービスを再登録」を選ぶ（または Korvane を再起動する）と、接続を待機している状態が表示されます。</translation>
    </message>
    <message>
        <source>page_remove</source>
        <extracomment>Set-up page: introduces the commands that remove the device.</extracomment>
        <translation>デバイスを削除するには、2 つのモジュールを番号で指定して、remap source から順にアンロードします：</translation>
    </message>
    <message>
        <source>page_pulse_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>PulseAudio で永続的に設定する</translation>
    </message>
    <message>
        <source>page_pulse</source>
        <extracomment>Set-up page: a user's own default.pa, needed only without the package. HTML.</extracomment>
        <translation>パッケージを使わない場合（ソースからのインストール）にのみ必要です。次の内容で &lt;code&gt;~/.config/pulse/default.pa&lt;/code&gt; を作成します（1 行目はシステム自体の設定を読み込むためのものです）：</translation>
    </message>
    <message>
        <source>page_pulse_restart</source>
        <extracomment>Set-up page: restarting PulseAudio. HTML.</extracomment>
        <translation>&lt;code&gt;load-module&lt;/code&gt; はそれぞれ 1 行に書きます。そのあと PulseAudio を終了します（自動的に再起動します）。または、ログアウトしてログインし直します：</translation>
    </message>
    <message>
        <source>page_pipewire_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>PipeWire で永続的に設定する</translation>
    </message>
    <message>
        <source>page_pipewire_which</source>
        <extracomment>Set-up page: how to tell PipeWire from PulseAudio. HTML.</extracomment>
        <translation>使っているサーバーは &lt;code&gt;pactl info | grep "Server Name"&lt;/code&gt; で確認できます。PipeWire の場合は「PulseAudio (on PipeWire …)」と表示されます。</translation>
    </message>
    <message>
        <source>page_pipewire</source>
        <extracomment>Set-up page: a user's own pipewire-pulse drop-in, needed only without the package. HTML.</extracomment>
        <translation>パッケージを使わない場合（ソースからのインストール）にのみ必要です。&lt;code&gt;pipewire-pulse&lt;/code&gt; が起動するたびに 2 つのモジュールを読み込むように、&lt;code&gt;~/.config/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf&lt;/code&gt; を作成します：</translation>
    </message>
    <message>
        <source>page_pipewire_restart</source>
        <extracomment>Set-up page: introduces the command that restarts pipewire-pulse.</extracomment>
        <translation>そして再起動します：</translation>
    </message>
    <message>
        <source>page_use_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>使い方</translation>
    </message>
    <message>
        <source>page_use_prompt</source>
        <extracomment>Set-up page: the prompts that switch the default input.</extracomment>
        <translation>スマートフォンをマイクモードで接続します。最初に音声が届くと、Korvane は「BlackHole 2ch」を既定の入力デバイスにするかどうか尋ねます。スマートフォンの接続が終わると、元の入力に戻すかどうか尋ねます。</translation>
    </message>
    <message>
        <source>page_use_settings</source>
        <extracomment>Set-up page: choosing the input by hand.</extracomment>
        <translation>サウンド設定（Korvane のメニューの「サウンド設定…」）や録音するプログラムで、入力を手動で選ぶこともできます。</translation>
    </message>
    <message>
        <source>page_use_monitor</source>
        <extracomment>Set-up page: the devices not to choose.</extracomment>
        <translation>「BlackHole 2ch Output」をスピーカーとして選んだり、そのモニターを入力として選んだりしないでください。これらはスマートフォンの音声を「BlackHole 2ch」に届けるためだけのものです。</translation>
    </message>
    <message>
        <source>no_tray_gnome_extension</source>
        <extracomment>Notification body on GNOME: how to get tray icons (the AppIndicator extension); short enough for a banner (two lines).</extracomment>
        <translation>Korvane のアイコンを表示するには、AppIndicator 拡張機能（gnome-shell-extension-appindicator）を有効にしてください。</translation>
    </message>
    <message>
        <source>no_tray_open_page</source>
        <extracomment>Notification button on GNOME: opens the web page of the AppIndicator extension.</extracomment>
        <translation>拡張機能のページを開く</translation>
    </message>
</context>
</TS>
